// A scratch data directory for the module benchmarks, removed at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace tavrin::bench {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrin-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

}  // namespace tavrin::bench
