// The self-updater: fetches the update manifest, offers a newer version,
// downloads its package, verifies the package's minisign signature with the
// configured key and replaces the installed executable with it.
//
// Transport rules: every URL (endpoints, package URLs, redirect targets) must
// be https; with `allow_plain_http_loopback` (tests) http is accepted for the
// hosts 127.x.x.x, localhost and [::1]. Redirects are followed (at most 5),
// each target checked by the same rule before it is contacted.
//
// Releases: the trusted comment of a package's signature, signed with it by
// the global signature, is "tavrin <version> <platform>" (one blank between
// the fields; the version as the manifest writes it, a leading "v" allowed;
// the platform a manifest key such as "linux-x86_64"). A package is
// installed only when that version is the manifest's (build metadata
// included), that platform is this updater's, and the version is newer than
// the running one: the manifest itself is not signed. These are checked
// before the package is fetched and again with its bytes. Errors:
//   "the signature's trusted comment is not "tavrin <version> <platform>""
//   "the package is signed as version <v>, but the manifest lists <v>"
//   "the package is signed for <platform>, not <platform>"
//   "version <v> is not newer than the running <v>"
//
// Installation: only where this user may write (check_installable): a
// read-only or system location, such as a distribution package's, is
// refused before anything is downloaded or written. The package is verified
// before anything is written; it is then written to a temporary file beside
// the target, flushed to disk, made mode 0755 and renamed over the target
// (atomic), and the directory is flushed. Any failure leaves the target as
// it was and removes the temporary file.
//
// Threads: every method blocks (network, disk) and may be called from any
// thread; it never touches the application or the toolkit. One instance may
// be used by several threads at once: methods only read its settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "config/semver.h"
#include "updater/minisign.h"

namespace tavrin::updater {

struct UpdaterOptions {
  std::vector<std::string> endpoints;  // manifest URLs, tried in order
  std::string public_key;              // Base64 of a minisign public-key file
  config::SemVer current_version;
  // The file an update replaces; none: the running executable (/proc/self/exe).
  // A symbolic link is replaced at its final destination.
  std::optional<std::filesystem::path> target;
  // The manifest's platform key; empty: current_platform_key().
  std::string platform;
  bool allow_plain_http_loopback = false;  // tests only
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds manifest_timeout{30'000};  // whole fetch, redirects included
  std::chrono::milliseconds download_timeout{30 * 60'000};
  // A download that moves less than one byte per second for this long fails.
  std::chrono::milliseconds stall_timeout{30'000};
  uint64_t max_manifest_bytes = 1 << 20;
  uint64_t max_package_bytes = uint64_t{512} << 20;
};

// A newer version offered by the manifest.
struct Update {
  std::string version;              // semantic version text, without a leading "v"
  std::string current_version;      // the running version
  std::optional<std::string> date;  // the manifest's pub_date
  std::optional<std::string> body;  // the manifest's notes
  std::string url;                  // the package
  std::string signature;            // Base64 of the package's signature file
};

// A downloaded package whose signature verified.
struct Package {
  Update update;
  std::vector<uint8_t> bytes;
};

// The blocking operations of the updater, as the framework service uses
// them. Any thread (see above).
class UpdateClient {
 public:
  virtual ~UpdateClient() = default;
  // nullopt when the manifest lists no version newer than the running one.
  // An endpoint that cannot be fetched or read gives way to the next one;
  // when none answers, the last endpoint's error is returned.
  virtual Result<std::optional<Update>> check() = 0;
  // Downloads the package and verifies its signature; fails first, without
  // a request, when the install target cannot be replaced or the signed
  // trusted comment does not name this update (see above).
  virtual Result<Package> download(const Update& update) = 0;
  // Verifies the package's signature again, then installs it.
  virtual Status install(const Package& package) = 0;
};

class Updater final : public UpdateClient {
 public:
  // Fails when the key does not parse, no endpoint is given or an endpoint
  // breaks the transport rules, or the target cannot be resolved.
  static Result<Updater> create(UpdaterOptions options);

  Result<std::optional<Update>> check() override;
  Result<Package> download(const Update& update) override;
  Status install(const Package& package) override;
  Status download_and_install(const Update& update);

  const std::filesystem::path& target() const { return target_; }

 private:
  Updater(UpdaterOptions options, PublicKey key, std::filesystem::path target)
      : options_(std::move(options)), key_(key), target_(std::move(target)) {}

  Status verify(const Update& update, const std::vector<uint8_t>& bytes) const;
  Status check_release(const Update& update, const Signature& sig) const;

  UpdaterOptions options_;
  PublicKey key_;
  std::filesystem::path target_;
};

// Whether this user may replace `target`: its directory must be on a
// writable file system and let the user create files, and an existing
// target must be writable. For root the mode bits must grant it too (root
// passes any permission check; a directory kept from it, e.g. 0555, belongs
// to someone else). Errors, meaning first:
//   "cannot install: <dir> is not writable by this user; update through the
//    system's package manager" (also "<target> is not writable ...", and
//   "<dir> is on a read-only file system; ..."), "cannot install: cannot read <dir>: <why>".
// Any thread.
Status check_installable(const std::filesystem::path& target);

// Writes `bytes` over `target` as described above (check_installable,
// temporary file, fsync, mode 0755, rename, directory fsync). Any thread.
Status replace_file_atomically(const std::filesystem::path& target,
                               const std::vector<uint8_t>& bytes);

}  // namespace tavrin::updater
