// Crash-safe file writing for the local records: whole-file replacement
// through a temporary file in the same directory (written, optionally
// synced, then renamed over the target), exclusive publication of new files,
// synced appends, private permissions (files 0600, directories 0700) and a
// seam that injects failures before each step for tests.
//
// Reads and appends take only what a record can be: the path is opened
// without following a symbolic link and without blocking (a FIFO in its
// place cannot hold the caller), anything but a regular file is refused, and
// a read takes at most a bound the caller gives. Replacement renames over the
// target, so a link there is replaced, never followed.
//
// Error texts are the operating system's message in the C locale
// (os_error_text), or one of the refusals below; callers put their own label
// in front. Any thread; an instance is used by one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tavrin::files {

namespace fs = std::filesystem;

// An operating-system failure: errno and its message.
struct Error {
  int code = 0;
  std::string text;
};

template <typename T>
using IoResult = std::expected<T, Error>;
using IoStatus = std::expected<void, Error>;

// The steps a write goes through, in order.
enum class Step { kOpen, kWrite, kSync, kRename, kLink };

// Test seam: `before` runs ahead of each step; an Error it returns makes the
// step fail with that error. Handed in by tests only.
struct Faults {
  std::function<std::optional<Error>(Step, const fs::path& target)> before;
};

enum class Durability { kNoSync, kSync };

// Reads and appends refuse, beside a directory ("Is a directory" as the
// system answers):
//   a symbolic link in the file's place       ELOOP  "is a symbolic link"
//   a FIFO, socket or device                  ENXIO  "not a regular file"
//   a file over the read's bound              EFBIG  "larger than {bound} bytes"
// Whether `e` is one of these three: something a record cannot be is in the
// record's place.
bool is_refusal(const Error& e);

// Creates `dir` and its missing parents with mode 0700. Existing directories
// are left as they are; a file in the way is "Not a directory".
IoStatus make_dirs(const fs::path& dir);

// The folder `name` of `base` (a records folder of the data directory),
// created 0700 when missing (and `base` as make_dirs creates it); answers its
// path. The folder itself is never followed: a symbolic link in its place is
// refused as a record's is (ELOOP "is a symbolic link"), anything else but a
// directory is "Not a directory".
IoResult<fs::path> make_folder(const fs::path& base, std::string_view name);

// The whole content of a regular file of at most `max_bytes`.
IoResult<std::string> read_all(const fs::path& path, size_t max_bytes);
// The same, as bytes (recordings).
IoResult<std::vector<uint8_t>> read_bytes(const fs::path& path, size_t max_bytes);

// At most the last `max_bytes` of a regular file; `whole` when that is all
// of it, else `bytes` may begin inside a line.
struct Tail {
  std::string bytes;
  bool whole = true;
};
IoResult<Tail> read_tail(const fs::path& path, size_t max_bytes);

// Reads a regular file (refused as read_all refuses) a line at a time, in
// order: `line` gets each with its "\n" (the last may have none) and answers
// whether to go on. A line over `max_line` bytes ends the read with EFBIG "a
// line is larger than {bound} bytes"; holds one line at a time.
IoStatus read_lines(const fs::path& path, size_t max_line,
                    const std::function<bool(std::string_view line)>& line);

// Replaces `target` with `bytes`: a temporary file beside it (not named
// `*.json`, starts with a dot), synced when asked, renamed over the target;
// the directory is synced too when asked. A failure or a crash at any point
// leaves the earlier content in place.
IoStatus replace(const fs::path& target, std::string_view bytes, Durability durability,
                 const Faults* faults = nullptr);

// A temporary file in `dir`, removed again unless published.
class TempFile {
 public:
  static IoResult<TempFile> create(const fs::path& dir, std::string_view stem,
                                   const Faults* faults = nullptr);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  IoStatus write_all(std::string_view bytes);
  IoStatus sync();
  // Renames the file over `target` (replacing it).
  IoStatus rename_over(const fs::path& target);
  // Gives the file the name `target` only if nothing has that name yet
  // (EEXIST otherwise); the temporary name goes away once it succeeded.
  IoStatus link_as(const fs::path& target);

 private:
  TempFile(int fd, fs::path path, const Faults* faults);
  IoStatus step(Step s, const fs::path& target) const;
  int fd_ = -1;
  fs::path path_;
  bool published_ = false;
  const Faults* faults_ = nullptr;
};

// Appends `bytes` to `path` (created 0600 when missing) and syncs the file.
// A link, a directory or another kind of file at `path` is refused at the
// open; a failed write is cut off again (the file keeps its earlier size).
// The failing step is reported so callers can label it.
struct AppendError {
  Step step;
  Error error;
};
std::expected<void, AppendError> append_synced(const fs::path& path, std::string_view bytes,
                                               const Faults* faults = nullptr);

// Syncs a directory, so a rename or link in it is durable.
IoStatus sync_dir(const fs::path& dir);

// Whether anything exists at `path` (a dangling link counts).
bool exists(const fs::path& path);
// Whether `path` is a symbolic link (not followed).
bool is_link(const fs::path& path);

// A failure at one entry of a tree.
struct PathError {
  fs::path path;
  Error error;
};

// Makes `root` and everything under it private to its owner: directories
// 0700, every other entry 0600; modes already so are not touched. Symbolic
// links under `root` are neither followed nor changed (`root` itself is
// opened as given). An entry that cannot be changed or read is passed over
// and the walk goes on; the first such failure is answered at the end. A
// missing `root` is no failure.
std::expected<void, PathError> make_tree_private(const fs::path& root);

}  // namespace tavrin::files
