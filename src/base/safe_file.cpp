/*
 * Reads, replaces and appends to files, creates folders and tightens permissions, working on open
 * descriptors where a path could change between check and use. Reads and appends pass through one
 * opening routine that accepts only regular files and does not follow a link in the last path
 * component. Replacing a file writes a temporary file beside the target, optionally syncs it, and
 * renames it into place; a temporary file that was not published is deleted by its destructor.
 * Failures carry an errno code with a text, and a Faults hook can make a chosen step fail before
 * it runs.
 */
#include "base/safe_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/os_error_text.h"
#include "base/unique_fd.h"

namespace tavrin::files {
namespace {

Error os_error(int code) { return Error{code, os_error_text(code)}; }
// Takes the code by value, so callers pass errno straight after the failing call, before cleanup
// can change it.
std::unexpected<Error> fail(int code) { return std::unexpected(os_error(code)); }

// write may take only part of the bytes: if 4 of 10 are taken, the loop goes on with the other 6.
// On failure, the part already written stays in the file; undoing it is up to the caller.
IoStatus write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

IoStatus sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(errno);
  }
  return {};
}

// None means the real step goes ahead, also when there is no hook; an error is reported as that
// step's failure.
std::optional<Error> injected(const Faults* faults, Step step, const fs::path& target) {
  if (faults == nullptr || !faults->before) return std::nullopt;
  return faults->before(step, target);
}

// A bare name such as "a.json" has an empty parent, which could not be opened as a directory.
fs::path dir_of(const fs::path& path) {
  auto dir = path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// The refusal of a path that open(2) answered with `code`: a link is named
// as such, and a FIFO or socket as not a regular file.
Error open_error(const fs::path& path, int code) {
  struct stat st;
  // O_NOFOLLOW answers a link with ELOOP, but so does a link loop in the parent folders; ENXIO
  // comes from a socket or from a FIFO opened for writing with no reader. The second look tells
  // these cases apart, and if it settles nothing the plain system text is used.
  if ((code == ELOOP || code == ENXIO) && ::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return Error{ELOOP, "is a symbolic link"};
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return Error{ENXIO, "not a regular file"};
  }
  return os_error(code);
}

// Opens a record's file with `flags` without following a link or blocking;
// answers it only when it is a regular file, with its status in `st`.
IoResult<UniqueFd> open_regular(const fs::path& path, int flags, struct stat& st, mode_t mode = 0) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for its other end, before the type check
  // below can refuse it.
  UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(open_error(path, errno));
  // Asks the descriptor, not the path, so the answer holds for the opened file even if the name is
  // changed meanwhile.
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error{ENXIO, "not a regular file"});
  // A regular file: its reads and writes go on blocking as usual.
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status >= 0) (void)::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

std::unexpected<Error> too_large(size_t max_bytes) {
  return std::unexpected(Error{EFBIG, "larger than " + std::to_string(max_bytes) + " bytes"});
}

// Appends what is left of the file to `out`, refusing more than `max_bytes`
// in all (a file may grow while it is read). `expected` sizes the buffer.
template <typename Bytes>
IoStatus read_to_end(int fd, Bytes& out, size_t max_bytes, uint64_t expected) {
  // The size is only a hint for the buffer, capped by the limit; the loop below reads until the
  // end of the file, whatever its size was at open.
  out.reserve(static_cast<size_t>(std::min<uint64_t>(expected, max_bytes)));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) return {};
    // `out` never grows past `max_bytes` here, so with an initially empty buffer the subtraction
    // cannot wrap. With a limit of 100 and 90 bytes held, a read of 10 fits and one of 11 is
    // refused.
    if (static_cast<size_t>(n) > max_bytes - out.size()) return too_large(max_bytes);
    out.insert(out.end(), buf, buf + n);
  }
}

template <typename Bytes>
IoResult<Bytes> read_bounded(const fs::path& path, size_t max_bytes) {
  struct stat st;
  auto fd = open_regular(path, O_RDONLY, st);
  if (!fd) return std::unexpected(fd.error());
  // Refuses a file already too large before reading any of it; read_to_end repeats the check for
  // one that grows.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large(max_bytes);
  Bytes out;
  if (auto ok = read_to_end(fd->get(), out, max_bytes, static_cast<uint64_t>(st.st_size)); !ok)
    return std::unexpected(ok.error());
  return out;
}

constexpr mode_t kPrivateDir = 0700;
constexpr mode_t kPrivateFile = 0600;

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, CloseDir>;

// Walks the directory open as `fd` (already private); remembers the first
// failure in `first`.
void make_entries_private(UniqueFd fd, const fs::path& path, std::optional<PathError>& first) {
  // Keeps only the first failure; the walk goes on so that one bad entry does not leave the rest
  // unchanged.
  const auto failed = [&first](const fs::path& where, int code) {
    if (!first) first = PathError{where, os_error(code)};
  };
  // fdopendir takes over the descriptor only on success, so `fd` gives it up after the check and
  // not before.
  DirPtr dir(::fdopendir(fd.get()));
  if (!dir) return failed(path, errno);
  (void)fd.release();  // the stream owns it now
  const int dfd = ::dirfd(dir.get());
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) failed(path, errno);
      return;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path child = path / name;
    struct stat st;
    if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      failed(child, errno);
      continue;
    }
    // Links are neither changed nor followed, which keeps the walk inside the tree.
    if (S_ISLNK(st.st_mode)) continue;
    // The mask below includes the setuid, setgid and sticky bits, so a directory with mode 02700
    // is also brought to 0700.
    const mode_t wanted = S_ISDIR(st.st_mode) ? kPrivateDir : kPrivateFile;
    // AT_SYMLINK_NOFOLLOW: an entry swapped for a link meanwhile is refused.
    if ((st.st_mode & 07777) != wanted &&
        ::fchmodat(dfd, entry->d_name, wanted, AT_SYMLINK_NOFOLLOW) != 0) {
      failed(child, errno);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    // Opened only after the mode change, since a directory its owner could not read becomes
    // readable by it. Each level of the recursion keeps its own descriptor open.
    UniqueFd sub(::openat(dfd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) {
      failed(child, errno);
      continue;
    }
    make_entries_private(std::move(sub), child, first);
  }
}

}  // namespace

// Climbs from `dir` to the nearest existing folder, noting what is missing, then creates it from
// the top down. With only "a" present, "a/b/c" notes a/b/c and a/b, then makes a/b before a/b/c.
// stat follows links, so a link to a directory counts as one.
IoStatus make_dirs(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
      break;
    }
    if (errno != ENOENT) return fail(errno);
    missing.push_back(p);
    // The root is its own parent; without this the climb would not end.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST passes, so two processes creating the same folders at once do not fail each other.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return fail(errno);
  }
  return {};
}

// `base` may be reached through a link, but the new folder itself may not be one. Creation and
// check both go through the same open directory, so renaming `base` in between cannot split them.
IoResult<fs::path> make_folder(const fs::path& base, std::string_view name) {
  if (auto ok = make_dirs(base); !ok) return std::unexpected(ok.error());
  UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(errno);
  const std::string leaf(name);
  if (::mkdirat(dir.get(), leaf.c_str(), kPrivateDir) != 0 && errno != EEXIST) return fail(errno);
  struct stat st;
  // An existing entry also gets past mkdirat, so its kind is checked here. The mode of a folder
  // that was already there is left as it is.
  if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
  if (S_ISLNK(st.st_mode)) return std::unexpected(Error{ELOOP, "is a symbolic link"});
  if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
  return base / leaf;
}

// These codes are the ones this code gives for a link, a file that is not regular, and a size over
// the limit. A directory gives EISDIR and does not count.
bool is_refusal(const Error& e) { return e.code == ELOOP || e.code == ENXIO || e.code == EFBIG; }

IoResult<std::string> read_all(const fs::path& path, size_t max_bytes) {
  return read_bounded<std::string>(path, max_bytes);
}

IoResult<std::vector<uint8_t>> read_bytes(const fs::path& path, size_t max_bytes) {
  return read_bounded<std::vector<uint8_t>>(path, max_bytes);
}

// A file within the limit is read whole and fails if it grows past the limit meanwhile. A larger
// one is read from a fixed offset: 1000 bytes with a limit of 100 start at 900. That offset may
// fall inside a line or a UTF-8 sequence.
IoResult<Tail> read_tail(const fs::path& path, size_t max_bytes) {
  struct stat st;
  auto fd = open_regular(path, O_RDONLY, st);
  if (!fd) return std::unexpected(fd.error());
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size <= max_bytes) {
    Tail tail;
    if (auto ok = read_to_end(fd->get(), tail.bytes, max_bytes, size); !ok)
      return std::unexpected(ok.error());
    return tail;
  }
  Tail tail{std::string(max_bytes, '\0'), false};
  size_t got = 0;
  auto offset = static_cast<off_t>(size - max_bytes);
  while (got < max_bytes) {
    const ssize_t n = ::pread(fd->get(), tail.bytes.data() + got, max_bytes - got, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;  // shrunk meanwhile
    got += static_cast<size_t>(n);
    offset += n;
  }
  // Cuts off the zero filling that was not overwritten if the file shrank during the read.
  tail.bytes.resize(got);
  return tail;
}

// Passes each line with its newline, if it has one; the view is valid only during the call,
// because the buffer is reused. A callback that returns false ends the reading as a success. Lines
// before an overlong one have already been delivered when the error comes.
IoStatus read_lines(const fs::path& path, size_t max_line,
                    const std::function<bool(std::string_view line)>& line) {
  struct stat st;
  auto fd = open_regular(path, O_RDONLY, st);
  if (!fd) return std::unexpected(fd.error());
  std::string held;  // the line read so far
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      const size_t take = nl == std::string_view::npos ? chunk.size() : nl + 1;
      // The length without the newline, counting what earlier reads left: 5 bytes held and a chunk
      // "abc\nxy" give 8, while 4 bytes are taken. Checking before the append keeps `held` within
      // the limit plus one newline.
      const size_t body = held.size() + (nl == std::string_view::npos ? take : nl);
      if (body > max_line)
        return std::unexpected(
            Error{EFBIG, "a line is larger than " + std::to_string(max_line) + " bytes"});
      held.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      if (nl == std::string_view::npos) break;
      if (!line(held)) return {};
      held.clear();
    }
  }
  // A last line without a newline is delivered too; the answer no longer matters, as nothing is
  // left to read.
  if (!held.empty()) (void)line(held);
  return {};
}

TempFile::TempFile(int fd, fs::path path, const Faults* faults)
    : fd_(fd), path_(std::move(path)), faults_(faults) {}

// The source is left with no descriptor and marked published, so its destructor neither closes nor
// deletes what the new owner holds.
TempFile::TempFile(TempFile&& other) noexcept
    : fd_(other.fd_),
      path_(std::move(other.path_)),
      published_(other.published_),
      faults_(other.faults_) {
  other.fd_ = -1;
  other.published_ = true;
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!published_) ::unlink(path_.c_str());
}

// For the stem "a.json" the pattern is ".a.json.tmp-XXXXXX"; mkostemp writes the chosen characters
// into `name`, so the path is built from it afterwards. The fault hook sees the pattern, not the
// final name.
IoResult<TempFile> TempFile::create(const fs::path& dir, std::string_view stem,
                                    const Faults* faults) {
  std::string leaf = ".";
  leaf.append(stem).append(".tmp-XXXXXX");
  const fs::path pattern = dir / leaf;
  if (auto e = injected(faults, Step::kOpen, pattern)) return std::unexpected(*e);
  std::string name = pattern.string();
  // mkstemp creates the file exclusively with mode 0600.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail(errno);
  return TempFile(fd, fs::path(name), faults);
}

IoStatus TempFile::step(Step s, const fs::path& target) const {
  if (auto e = injected(faults_, s, target)) return std::unexpected(*e);
  return {};
}

IoStatus TempFile::write_all(std::string_view bytes) {
  if (auto ok = step(Step::kWrite, path_); !ok) return ok;
  return write_fd(fd_, bytes);
}

IoStatus TempFile::sync() {
  if (auto ok = step(Step::kSync, path_); !ok) return ok;
  return sync_fd(fd_);
}

// After the rename the temporary name is free again; marking the file published keeps the
// destructor from deleting whatever might take that name.
IoStatus TempFile::rename_over(const fs::path& target) {
  if (auto ok = step(Step::kRename, target); !ok) return ok;
  if (::rename(path_.c_str(), target.c_str()) != 0) return fail(errno);
  published_ = true;
  return {};
}

// Unlike rename_over, link fails with EEXIST when the target exists, so nothing is replaced. On
// failure the temporary file stays unpublished and is removed by the destructor.
IoStatus TempFile::link_as(const fs::path& target) {
  if (auto ok = step(Step::kLink, target); !ok) return ok;
  if (::link(path_.c_str(), target.c_str()) != 0) return fail(errno);
  // The new name holds the content now; the temporary one is dropped.
  ::unlink(path_.c_str());
  published_ = true;
  return {};
}

IoStatus replace(const fs::path& target, std::string_view bytes, Durability durability,
                 const Faults* faults) {
  // The temporary file goes into the target's own folder because rename cannot cross file systems.
  const fs::path dir = dir_of(target);
  auto temp = TempFile::create(dir, target.filename().string(), faults);
  if (!temp) return std::unexpected(temp.error());
  if (auto ok = temp->write_all(bytes); !ok) return ok;
  // The content must reach the disk before the rename; otherwise a crash could leave the target's
  // name on a file with incomplete content.
  if (durability == Durability::kSync) {
    if (auto ok = temp->sync(); !ok) return ok;
  }
  if (auto ok = temp->rename_over(target); !ok) return ok;
  // The new content is in place; a failed directory sync does not undo that.
  if (durability == Durability::kSync) (void)sync_dir(dir);
  return {};
}

// The step in the error tells how far the append got: after a failed open or write the bytes are
// meant to be gone, after a failed sync they remain in the file, so a retry could add them twice.
std::expected<void, AppendError> append_synced(const fs::path& path, std::string_view bytes,
                                               const Faults* faults) {
  const auto failed = [](Step step, Error e) {
    return std::unexpected(AppendError{step, std::move(e)});
  };
  if (auto e = injected(faults, Step::kOpen, path)) return failed(Step::kOpen, *e);
  // open_regular has fstat'ed the file: a write that fails part-way is
  // taken back to that size, so the next append does not continue a torn line.
  struct stat st;
  auto fd = open_regular(path, O_WRONLY | O_APPEND | O_CREAT, st, 0600);
  if (!fd) return failed(Step::kOpen, fd.error());
  // If a 500-byte file takes 20 of 50 new bytes before the error, it is cut back to 500. This
  // relies on one appender at a time, since bytes added by another after the open would be cut as
  // well.
  const auto taken_back = [&](Error e) {
    (void)::ftruncate(fd->get(), st.st_size);
    return failed(Step::kWrite, std::move(e));
  };
  if (auto e = injected(faults, Step::kWrite, path)) return taken_back(*e);
  if (auto ok = write_fd(fd->get(), bytes); !ok) return taken_back(ok.error());
  if (auto e = injected(faults, Step::kSync, path)) return failed(Step::kSync, *e);
  if (auto ok = sync_fd(fd->get()); !ok) return failed(Step::kSync, ok.error());
  return {};
}

// Syncing a directory makes its entries durable, such as a name just set by a rename; syncing the
// file covers only the file itself.
IoStatus sync_dir(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(errno);
  return sync_fd(fd.get());
}

// lstat does not follow links, so a dangling link counts as existing. Any failure gives false,
// including a parent folder that may not be searched.
bool exists(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_link(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A missing root counts as success. The root may be reached through a link, unlike the entries
// below it. A failed mode change on the root is remembered, but the entries are still walked.
std::expected<void, PathError> make_tree_private(const fs::path& root) {
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return {};
    return std::unexpected(PathError{root, os_error(errno)});
  }
  std::optional<PathError> first;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0)
    first = PathError{root, os_error(errno)};
  else if ((st.st_mode & 07777) != kPrivateDir && ::fchmod(fd.get(), kPrivateDir) != 0)
    first = PathError{root, os_error(errno)};
  make_entries_private(std::move(fd), root, first);
  if (first) return std::unexpected(std::move(*first));
  return {};
}

}  // namespace tavrin::files
