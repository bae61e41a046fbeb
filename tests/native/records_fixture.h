// A fixture for the local-records tests: a private data directory (not yet
// created), a fake clock, a fake keyring and the file layer's fault seam,
// all parts of a fake context.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/safe_file.h"
#include "platform/fake/fake_keyring.h"
#include "platform/fake/fake_wall_clock.h"
#include "testing/fake_context.h"

namespace tavrin::testing_records {

namespace fs = std::filesystem;

class RecordsTest : public ::testing::Test {
 protected:
  RecordsTest() {
    std::string tmpl = (fs::temp_directory_path() / "tavrin-records-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    data_ = root_ / "data";
    fx_.app.data_dir = data_;
    clock_->set_millis(1'700'000'000'123, 456'789);
    fx_.wall_clock = clock_;
    fx_.keyring = keyring_;
    fx_.faults = faults_;
  }
  ~RecordsTest() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
  }
  // Names in a directory, sorted.
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  // What another process may put in a record's place.
  enum class Foreign { kFifo, kLinkToFile, kLinkToZero, kDirectory };
  static const char* name_of(Foreign kind) {
    switch (kind) {
      case Foreign::kFifo:
        return "FIFO";
      case Foreign::kLinkToFile:
        return "link to a file";
      case Foreign::kLinkToZero:
        return "link to /dev/zero";
      default:
        return "directory";
    }
  }
  // A regular file outside the data directory, the target of kLinkToFile.
  fs::path elsewhere() const { return root_ / "elsewhere"; }
  // Puts `kind` at `path`; kLinkToFile links to elsewhere() holding `text`.
  void put_foreign(Foreign kind, const fs::path& path, std::string_view text = "") {
    fs::create_directories(path.parent_path());
    switch (kind) {
      case Foreign::kFifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
      case Foreign::kLinkToFile:
        write(elsewhere(), text);
        fs::create_symlink(elsewhere(), path);
        break;
      case Foreign::kLinkToZero:
        fs::create_symlink("/dev/zero", path);
        break;
      case Foreign::kDirectory:
        fs::create_directories(path / "inner");
        break;
    }
  }
  // Removes what put_foreign put at `path` (and the link's target).
  void remove_foreign(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    fs::remove(elsewhere(), ec);
  }

  // Makes `step` fail with EIO for every target.
  void fail_at(files::Step step) {
    faults_->before = [step](files::Step s, const fs::path&) -> std::optional<files::Error> {
      if (s == step) return files::Error{5, "Input/output error"};
      return std::nullopt;
    };
  }

  Context& ctx() { return fx_.context(); }
  records::Env env() const { return fx_.records(); }

  fs::path root_;
  fs::path data_;
  fakes::FakeContext fx_;
  std::shared_ptr<platform::fake::FakeWallClock> clock_ =
      std::make_shared<platform::fake::FakeWallClock>();
  std::shared_ptr<platform::fake::FakeKeyring> keyring_ =
      std::make_shared<platform::fake::FakeKeyring>();
  std::shared_ptr<files::Faults> faults_ = std::make_shared<files::Faults>();
};

}  // namespace tavrin::testing_records
