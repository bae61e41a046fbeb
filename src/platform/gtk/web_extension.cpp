/*
 * Unpacks a shared library carried in the executable into a per-user runtime directory. The
 * directory name contains a hash of the bytes, so different builds do not overwrite each other's
 * copy, and an identical copy is reused. Directories are checked from the outside in before the
 * file is touched.
 */
#include "platform/gtk/web_extension.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/os_error_text.h"
#include "base/safe_file.h"
#include "platform/glib/owners.h"

extern "C" {
// Only the addresses of these two symbols matter: the library is the range from start up to, but
// not including, end.
extern const unsigned char tavrin_web_extension_start[];
extern const unsigned char tavrin_web_extension_end[];
}

namespace tavrin::platform::gtk {
namespace {

constexpr char kLibraryName[] = "libtavrin-pages.so";

// `dir` is a directory of this user's; with `mend`, one that nobody else may
// enter either (a mode that lets others in is taken back).
Status check_own(const std::filesystem::path& dir, bool mend) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the directory's place is refused as not a
  // directory.
  if (::lstat(dir.c_str(), &st) != 0) return Err(dir.string() + ": " + os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return Err(dir.string() + ": not a directory");
  if (st.st_uid != ::geteuid()) return Err(dir.string() + ": owned by another user");
  // Mode 0755 has 055 in the masked bits and is set to 0700; mode 0700 has none and is left alone.
  if (mend && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return Err(dir.string() + ": " + os_error_text(errno));
  return {};
}

Status make_private_dir(const std::filesystem::path& dir) {
  if (auto made = files::make_dirs(dir); !made) return Err(dir.string() + ": " + made.error().text);
  return check_own(dir, true);
}

}  // namespace

std::span<const unsigned char> web_extension_library() {
  return {tavrin_web_extension_start,
          static_cast<size_t>(tavrin_web_extension_end - tavrin_web_extension_start)};
}

Result<std::filesystem::path> install_web_extension(std::span<const unsigned char> library,
                                                    std::string_view identifier) {
  if (library.empty()) return Err("the executable carries no page extension");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative value is refused with the same text as a missing one.
  if (runtime == nullptr || runtime[0] != '/') return Err("XDG_RUNTIME_DIR is not set");
  const std::filesystem::path base = std::filesystem::path(runtime) / std::string(identifier);
  GCharPtr hash(g_compute_checksum_for_data(G_CHECKSUM_SHA256, library.data(), library.size()));
  // Sixteen hex digits are the first 64 bits of the SHA-256.
  const std::filesystem::path dir = base / ("pages-" + std::string(hash.get(), 16));
  // Checked without mending, since the runtime directory is only used here, not created.
  if (auto ok = check_own(runtime, false); !ok) return Err(ok.error());
  if (auto ok = make_private_dir(base); !ok) return Err(ok.error());
  if (auto ok = make_private_dir(dir); !ok) return Err(ok.error());
  const std::filesystem::path file = dir / kLibraryName;
  const std::string_view bytes(reinterpret_cast<const char*>(library.data()), library.size());
  struct stat st {};
  // The cheap checks come first; the content is read only when type, owner and size fit. A failed
  // read or differing bytes lead to the replacement below.
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      static_cast<size_t>(st.st_size) == library.size())
    if (auto old = files::read_all(file, library.size()); old && *old == bytes) return dir;
  // Syncing is skipped: a copy that is lost or damaged fails the comparison at the next start and
  // is written again.
  if (auto written = files::replace(file, bytes, files::Durability::kNoSync); !written)
    return Err(file.string() + ": " + written.error().text);
  return dir;
}

}  // namespace tavrin::platform::gtk
