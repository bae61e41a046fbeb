/*
 * Turns the configured settings into a verified replacement of one executable file. create()
 * checks the key and endpoints and fixes the target path; check() walks the endpoints to an
 * offered Update, download() fetches and verifies its bytes, and install() writes them through
 * replace_file_atomically(). The Update handed between these calls comes from an unsigned
 * manifest, so check_release() holds it against the signed comment before the fetch and after it.
 * The first failure ends an operation, except in check(), where a failed fetch or parse moves on
 * to the next endpoint.
 */
#include "updater/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/os_error_text.h"
#include "base/unique_fd.h"
#include "updater/http_fetch.h"
#include "updater/manifest.h"

namespace tavrin::updater {
namespace {

namespace fs = std::filesystem;

// Removes the file at destruction unless disarmed.
class TempPath {
 public:
  explicit TempPath(std::string path) : path_(std::move(path)) {}
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;
  ~TempPath() {
    if (armed_) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  // Called once the rename has used up the temporary name; an armed destructor would unlink
  // whatever bears that name by then.
  void disarm() { armed_ = false; }

 private:
  std::string path_;
  bool armed_ = true;
};

std::string errno_text() { return os_error_text(errno); }

// Follows symbolic links to the real file, because rename() would otherwise replace the link
// itself. weakly_canonical() accepts a last component that does not exist, so a first install to a
// new path resolves too.
Result<fs::path> resolve_target(const std::optional<fs::path>& configured) {
  std::error_code ec;
  fs::path target;
  if (configured) {
    target = *configured;
  } else {
    target = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Err("cannot find the running executable: " + os_error_text(ec.value()));
    // After an update replaced the running file, the link names the old one.
    constexpr std::string_view kDeleted = " (deleted)";
    std::string text = target.string();
    // "/opt/tavrin (deleted)" has 21 characters and the suffix 10, so the first 11 remain:
    // "/opt/tavrin". A configured target skips this and keeps its name as given.
    if (text.ends_with(kDeleted)) target = text.substr(0, text.size() - kDeleted.size());
  }
  if (target.empty()) return Err("the install target is empty");
  fs::path resolved = fs::weakly_canonical(fs::absolute(target, ec), ec);
  if (ec)
    return Err("cannot resolve the install target " + target.string() + ": " +
               os_error_text(ec.value()));
  if (resolved.filename().empty())
    return Err("the install target is a directory: " + target.string());
  return resolved;
}

// Whether the mode bits of `st` grant this user `bits` (of S_IRWXO's
// shape): the owner's, the group's or the others' class, whichever applies.
bool mode_grants(const struct stat& st, mode_t bits) {
  // Only one class counts, as in the kernel's own check: an owner without the bits is refused even
  // if group or others have them. For a directory `bits` is 3, shifted to 0300 for the owner; mode
  // 0555 yields 0100 and fails, mode 0755 yields 0300 and passes.
  if (st.st_uid == ::geteuid()) return (st.st_mode & (bits << 6)) == (bits << 6);
  bool member = st.st_gid == ::getegid();
  if (!member) {
    // The call with size 0 only returns the count. The effective group is compared separately
    // above, since the list need not contain it.
    int n = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(n > 0 ? static_cast<size_t>(n) : 0);
    if (n > 0 && ::getgroups(n, groups.data()) == n)
      member = std::find(groups.begin(), groups.end(), st.st_gid) != groups.end();
  }
  if (member) return (st.st_mode & (bits << 3)) == (bits << 3);
  return (st.st_mode & bits) == bits;
}

// Whether this user may write at `path` (`bits`: S_IWOTH, with S_IXOTH for a
// directory). The kernel's answer decides, and for root, who passes any
// permission check, the mode bits too: a location they keep from this user
// belongs to someone else, such as a package.
bool user_may(const fs::path& path, const struct stat& st, mode_t bits) {
  int mode = ((bits & S_IWOTH) ? W_OK : 0) | ((bits & S_IXOTH) ? X_OK : 0);
  // AT_EACCESS tests the effective ids, the same ones mode_grants() compares; without it the real
  // ids would be tested.
  if (::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) != 0) return false;
  return ::geteuid() != 0 || mode_grants(st, bits);
}

std::unexpected<std::string> not_writable(const fs::path& what, std::string_view why) {
  return Err("cannot install: " + what.string() + " " + std::string(why) +
             "; update through the system's package manager");
}

FetchPolicy manifest_policy(const UpdaterOptions& o) {
  return FetchPolicy{.allow_plain_http_loopback = o.allow_plain_http_loopback,
                     .connect_timeout = o.connect_timeout,
                     .total_timeout = o.manifest_timeout,
                     .stall_timeout = std::chrono::milliseconds(0),
                     .max_bytes = o.max_manifest_bytes,
                     .what = "the update manifest",
                     .user_agent = "TAVRIN/" + config::to_string(o.current_version)};
}

FetchPolicy package_policy(const UpdaterOptions& o) {
  FetchPolicy p = manifest_policy(o);
  p.total_timeout = o.download_timeout;
  p.stall_timeout = o.stall_timeout;
  p.max_bytes = o.max_package_bytes;
  p.what = "the update package";
  return p;
}

// What the trusted comment "tavrin <version> <platform>" names.
struct SignedRelease {
  config::SemVer version;
  std::string platform;
};

// Splits at each single blank and wants exactly three fields: "tavrin v1.4.0 linux-x86_64" gives
// version 1.4.0, while a doubled blank adds an empty fourth field and is refused.
Result<SignedRelease> parse_release_comment(std::string_view comment) {
  auto malformed = [] {
    return Err("the signature's trusted comment is not \"tavrin <version> <platform>\"");
  };
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    size_t blank = comment.find(' ', start);
    // For the last field `blank` is npos, and the oversized count makes substr() stop at the end
    // of the text.
    fields.push_back(comment.substr(start, blank - start));
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  if (fields.size() != 3 || fields[0] != "tavrin" || fields[2].empty()) return malformed();
  std::string_view version = fields[1];
  if (version.starts_with('v')) version.remove_prefix(1);
  auto semver = config::parse_semver(version);
  if (!semver) return malformed();
  return SignedRelease{std::move(*semver), std::string(fields[2])};
}

}  // namespace

Result<Updater> Updater::create(UpdaterOptions options) {
  auto key = parse_public_key_base64(options.public_key);
  if (!key) return std::unexpected(key.error());
  if (options.endpoints.empty()) return Err("no update endpoint is configured");
  for (const auto& endpoint : options.endpoints)
    if (auto ok = check_url(endpoint, options.allow_plain_http_loopback); !ok)
      return Err("invalid update endpoint: " + ok.error());
  // Resolved once and kept: after an install /proc/self/exe names the deleted file, but this
  // instance goes on using the same path.
  auto target = resolve_target(options.target);
  if (!target) return std::unexpected(target.error());
  if (options.platform.empty()) options.platform = current_platform_key();
  return Updater(std::move(options), *key, std::move(*target));
}

// The first endpoint with a readable manifest decides. If its version is not newer, or it has no
// entry for this platform, later endpoints are not asked.
Result<std::optional<Update>> Updater::check() {
  const FetchPolicy policy = manifest_policy(options_);
  std::string last_error;
  for (const auto& endpoint : options_.endpoints) {
    auto body = fetch(endpoint, policy);
    if (!body) {
      last_error = body.error();
      continue;
    }
    auto manifest =
        parse_manifest(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
    if (!manifest) {
      last_error = manifest.error();
      continue;
    }
    if (config::compare(manifest->version, options_.current_version) <= 0)
      return std::optional<Update>();
    auto entry = select_platform(*manifest, options_.platform);
    if (!entry) return std::unexpected(entry.error());
    return std::optional<Update>(Update{
        .version = config::to_string(manifest->version),
        .current_version = config::to_string(options_.current_version),
        .date = manifest->pub_date,
        .body = manifest->notes,
        .url = std::move(entry->url),
        .signature = std::move(entry->signature),
    });
  }
  // create() refuses an empty endpoint list, so the loop has run and set the error.
  return Err(last_error);
}

Status check_installable(const fs::path& target) {
  fs::path dir = target.parent_path();
  // A bare file name such as "tavrin" has an empty parent path, which stat() would reject.
  if (dir.empty()) dir = ".";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return Err("cannot install: cannot read " + dir.string() + ": " + errno_text());
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0)
    return not_writable(dir, "is on a read-only file system");
  if (!user_may(dir, st, S_IWOTH | S_IXOTH))
    return not_writable(dir, "is not writable by this user");
  // rename() needs no write permission on the old file, so this is the updater's own rule: a
  // target its user made read-only stays as it is. A target that does not exist yet passes.
  if (::lstat(target.c_str(), &st) == 0 && !user_may(target, st, S_IWOTH))
    return not_writable(target, "is not writable by this user");
  return {};
}

// The manifest is not signed: the version and platform come from the
// signed trusted comment, and the manifest must agree with it.
Status Updater::check_release(const Update& update, const Signature& sig) const {
  // The comment proves something only once the global signature has verified, so both callers
  // check that first.
  auto release = parse_release_comment(sig.trusted_comment);
  if (!release) return std::unexpected(release.error());
  const std::string version = config::to_string(release->version);
  // For an Update from check() both texts come from config::to_string(), so a leading "v" in the
  // comment makes no difference here.
  if (version != update.version)
    return Err("the package is signed as version " + version + ", but the manifest lists " +
               update.version);
  if (release->platform != options_.platform)
    return Err("the package is signed for " + release->platform + ", not " + options_.platform);
  // Repeats the comparison of check() on the signed version, because the Update is the caller's:
  // with 1.5.0 running, a correctly signed 1.4.0 stops here.
  if (config::compare(release->version, options_.current_version) <= 0)
    return Err("version " + version + " is not newer than the running " +
               config::to_string(options_.current_version));
  return {};
}

Status Updater::verify(const Update& update, const std::vector<uint8_t>& bytes) const {
  auto sig = parse_signature_base64(update.signature);
  if (!sig) return std::unexpected(sig.error());
  // The qualifier is needed: a plain verify() would find this member, which hides the free
  // function.
  if (auto ok = updater::verify(key_, *sig, bytes); !ok) return ok;
  return check_release(update, *sig);
}

Result<Package> Updater::download(const Update& update) {
  // Nothing is fetched for a target that cannot be replaced, nor for a
  // signature that does not name this update.
  if (auto ok = check_installable(target_); !ok) return std::unexpected(ok.error());
  auto sig = parse_signature_base64(update.signature);
  if (!sig) return std::unexpected(sig.error());
  // Without the bytes only the comment can be verified; verify() below ties the fetched data to
  // the same signature.
  if (auto ok = verify_trusted_comment(key_, *sig); !ok) return std::unexpected(ok.error());
  if (auto ok = check_release(update, *sig); !ok) return std::unexpected(ok.error());
  auto bytes = fetch(update.url, package_policy(options_));
  if (!bytes) return std::unexpected(bytes.error());
  if (auto ok = verify(update, *bytes); !ok) return std::unexpected(ok.error());
  return Package{update, std::move(*bytes)};
}

// Verifies anew because Package is a plain struct that its holder could have filled or altered
// since the download.
Status Updater::install(const Package& package) {
  if (auto ok = verify(package.update, package.bytes); !ok) return ok;
  return replace_file_atomically(target_, package.bytes);
}

Status Updater::download_and_install(const Update& update) {
  auto package = download(update);
  if (!package) return std::unexpected(package.error());
  // No second verification: the package came from download() just above and has not left this
  // function.
  return replace_file_atomically(target_, package->bytes);
}

Status replace_file_atomically(const fs::path& target, const std::vector<uint8_t>& bytes) {
  if (auto ok = check_installable(target); !ok) return ok;
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // For /opt/app/tavrin the pattern is /opt/app/.tavrin.update-XXXXXX. Staying in the target's
  // directory keeps both names on one file system, which rename() requires.
  std::string leaf = ".";
  leaf.append(target.filename().string()).append(".update-XXXXXX");
  std::string pattern = (dir / leaf).string();
  // Writes the chosen name into `pattern`, so TempPath may take it only after this call.
  int raw = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (raw < 0)
    return Err("cannot create a temporary file in " + dir.string() + ": " + errno_text());
  UniqueFd fd(raw);
  TempPath temp(pattern);

  const uint8_t* p = bytes.data();
  size_t left = bytes.size();
  // write() may take fewer bytes than asked: with 10 left and 4 written, the next round starts 4
  // further on with 6 left.
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err("cannot write " + temp.path() + ": " + errno_text());
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // mkostemp() creates the file with mode 0600; fchmod() sets the mode regardless of the umask.
  if (::fchmod(fd.get(), 0755) != 0)
    return Err("cannot make " + temp.path() + " executable: " + errno_text());
  // Must precede the rename, or a power loss could leave the target's name on incomplete contents.
  if (::fsync(fd.get()) != 0) return Err("cannot flush " + temp.path() + ": " + errno_text());
  if (fd.close() != 0) return Err("cannot write " + temp.path() + ": " + errno_text());
  if (::rename(temp.path().c_str(), target.c_str()) != 0)
    return Err("cannot replace " + target.string() + ": " + errno_text());
  temp.disarm();

  // The new file is in place; flushing the directory only makes the rename
  // durable across a power loss, so a failure here does not undo the install.
  int dir_raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_raw >= 0) {
    UniqueFd dir_fd(dir_raw);
    ::fsync(dir_fd.get());
  }
  return {};
}

}  // namespace tavrin::updater
