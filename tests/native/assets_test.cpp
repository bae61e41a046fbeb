/*
 * Checks the embedded web assets, the decoding rules of their store and the tool that packs them.
 * The web tests follow references from the three pages, count key shapes and compare decoded
 * entries with the front end's build directory. The decoding tests hand EmbeddedAssets small
 * tables built in memory, some with false sizes or damaged streams. The pack tests decode the
 * fixture table without the store, then run the tool as a child process and look at its files,
 * exit status and messages. The build directories and the tool must therefore exist on disk when
 * the tests run.
 */
#include "config/assets.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "asset_build_paths.h"
#include "config/asset_table.h"

namespace tavrin::assets {
// Declared by hand because the definition comes from elsewhere; the name is the same symbol that
// the PackTool tests pass to the tool.
const Table& pack_fixture();
}

namespace tavrin::config {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A file that cannot be opened fails the test but does not stop it: the caller goes on with empty
// bytes.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Keeps the table's own order, which the fixture test needs to check the sorting.
std::vector<std::string> keys_of(const assets::Table& t) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < t.count; ++i) keys.emplace_back(t.entries[i].key);
  return keys;
}

// Resolves a reference found in the asset `from` to a store key.
std::string resolve(const std::string& from, const std::string& ref) {
  // A relative reference replaces everything after the last slash of `from`: "./b.js" in
  // "/assets/a.js" becomes "/assets/./b.js", which the loop below normalises.
  std::string path = ref[0] == '/' ? ref : from.substr(0, from.rfind('/') + 1) + ref;
  std::vector<std::string> parts;
  // Starts behind the leading slash. "/assets/../brand/a.svg" pushes "assets", pops it at "..",
  // then pushes "brand" and "a.svg", giving "/brand/a.svg".
  size_t pos = 1;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    std::string part = path.substr(pos, next - pos);
    if (part == "..") {
      // A ".." at the root has nothing to pop and is dropped, as browsers do with URLs.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = next + 1;
  }
  std::string key;
  for (const auto& p : parts) key += "/" + p;
  return key;
}

// Paths of the store that a page, script or style sheet refers to: quoted
// or url(...) references that start with "/", "./" or "../".
std::vector<std::string> references(const std::string& text) {
  // Static, so the pattern is compiled once. Group 1 holds the path without its quote or bracket.
  // Bare names such as "a.js" are not matched, nor are extensions outside the list.
  static const std::regex ref(
      R"re((?:["'`]|url\()((?:\.\.?/|/)[A-Za-z0-9_@.\-/]+\.(?:html|js|css|woff2|svg|png))["'`)])re");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), ref); it != std::sregex_iterator();
       ++it)
    out.push_back((*it)[1]);
  return out;
}

// The kinds that are searched for further references; fonts and images end a path through the
// graph.
bool is_text_asset(const std::string& key) {
  for (const char* ext : {".html", ".js", ".css"})
    if (key.ends_with(ext)) return true;
  return false;
}

// ---- the web store -----------------------------------------------------------

TEST(WebAssets, EveryReferenceResolvesAndOnlyThePngIsUnreferenced) {
  auto store = web_assets_source();
  const auto all = keys_of(assets::web_assets());
  std::set<std::string> reached;
  std::deque<std::string> queue = {"/index.html", "/overlay.html", "/chip-overlay.html"};
  std::vector<std::string> missing;
  while (!queue.empty()) {
    std::string key = queue.front();
    queue.pop_front();
    // Pages and scripts may refer to each other in circles; a key seen before is skipped, so the
    // walk ends.
    if (!reached.insert(key).second) continue;
    auto bytes = store->get(key);
    if (!bytes) {
      missing.push_back(key);
      continue;
    }
    if (!is_text_asset(key)) continue;
    for (const auto& ref : references(text_of(*bytes))) queue.push_back(resolve(key, ref));
  }
  EXPECT_THAT(missing, testing::IsEmpty());
  std::set<std::string> unreferenced(all.begin(), all.end());
  // A missing key is in `reached` too, but erasing a key that the store lacks does nothing.
  for (const auto& k : reached) unreferenced.erase(k);
  EXPECT_THAT(unreferenced, testing::ElementsAre("/brand/tavrin-vertical.png"));
}

TEST(WebAssets, StoreHasTheShapeOfTheFrontEnd) {
  const auto keys = keys_of(assets::web_assets());
  // regex_match must cover the whole key, so the pattern for a script does not also count the
  // style sheet of the same name.
  auto count = [&](const std::string& pattern) {
    std::regex re(pattern);
    return std::count_if(keys.begin(), keys.end(),
                         [&](const std::string& k) { return std::regex_match(k, re); });
  };
  std::vector<std::string> one_each = {
      "/index\\.html", "/overlay\\.html", "/chip-overlay\\.html", "/brand/tavrin-vertical\\.svg",
      "/brand/tavrin-vertical\\.png",
      // entry scripts, the modules the three pages share (the bridge, the
      // text look-up, the frame clock, the hidden-window rule), each
      // language's string table and the on-demand framework modules
      "/assets/main-[A-Za-z0-9_-]{8}\\.js", "/assets/overlay-[A-Za-z0-9_-]{8}\\.js",
      "/assets/chip-[A-Za-z0-9_-]{8}\\.js", "/assets/i18n-[A-Za-z0-9_-]{8}\\.js",
      "/assets/core-[A-Za-z0-9_-]{8}\\.js", "/assets/frame-clock-[A-Za-z0-9_-]{8}\\.js",
      "/assets/window-hidden-[A-Za-z0-9_-]{8}\\.js", "/assets/window-hidden-[A-Za-z0-9_-]{8}\\.css",
      "/assets/ru-[A-Za-z0-9_-]{8}\\.js", "/assets/en-[A-Za-z0-9_-]{8}\\.js",
      "/assets/app-[A-Za-z0-9_-]{8}\\.js", "/assets/updater-[A-Za-z0-9_-]{8}\\.js",
      "/assets/process-[A-Za-z0-9_-]{8}\\.js",
      // style sheets (the shared one, tokens and typefaces, is named after
      // the shared chunk it goes with)
      "/assets/main-[A-Za-z0-9_-]{8}\\.css", "/assets/overlay-[A-Za-z0-9_-]{8}\\.css",
      "/assets/chip-[A-Za-z0-9_-]{8}\\.css"};
  for (const char* font : {"Inter-Regular", "Inter-Medium", "Inter-SemiBold", "Inter-Bold",
                           "InterDisplay-Bold", "InterDisplay-ExtraBold", "InterDisplay-Black"})
    one_each.push_back(std::string("/assets/") + font + "-[A-Za-z0-9_-]{8}\\.woff2");
  for (const auto& pattern : one_each) EXPECT_EQ(count(pattern), 1) << pattern;
  // The patterns do not overlap and each matched one key, so equal sizes mean that no key is left
  // without a pattern. A new front-end file has to be added to the list.
  EXPECT_EQ(keys.size(), one_each.size());
}

TEST(WebAssets, EveryEntryDecodesToItsRecordedSizeAndTheBuiltFile) {
  const auto& table = assets::web_assets();
  EmbeddedAssets store(table);
  size_t files_in_dist = 0;
  for (const auto& f : fs::recursive_directory_iterator(kWebDistDir))
    if (f.is_regular_file()) ++files_in_dist;
  // Equal counts close the gap left by the loop below, which starts from the table and would not
  // notice a built file that was never packed.
  EXPECT_EQ(table.count, files_in_dist);
  for (size_t i = 0; i < table.count; ++i) {
    const auto& e = table.entries[i];
    auto bytes = store.get(e.key);
    ASSERT_TRUE(bytes) << e.key;
    EXPECT_EQ(bytes->size(), e.plain_size) << e.key;
    // The key starts with a slash, so it is appended as a string; the path operator "/" would take
    // it as absolute and drop the directory. Comparing inside EXPECT_TRUE keeps a failure from
    // printing whole files.
    EXPECT_TRUE(*bytes == read_file(std::string(kWebDistDir) + e.key)) << e.key;
  }
}

TEST(WebAssets, ServesExactKeysOnly) {
  auto store = web_assets_source();
  // Shows that the exact key is served, so the refusals below come from the spelling and not from
  // an empty store.
  ASSERT_TRUE(store->get("/index.html"));
  for (const char* key : {"", "/", "/index", "index.html", "/index.html/", "/INDEX.HTML",
                          "//index.html", "/./index.html", "/index.html?x=1", "/assets", "/assets/",
                          "/brand/tavrin-vertical", "/index.html\n"})
    EXPECT_FALSE(store->get(key)) << '"' << key << '"';
  // A key with an embedded NUL is not its prefix.
  EXPECT_FALSE(store->get(std::string_view("/index.html\0x", 13)));
}

TEST(WebAssets, ConcurrentReadersSeeTheSameBytes) {
  auto store = web_assets_source();
  const auto keys = keys_of(assets::web_assets());
  std::vector<Bytes> expected;
  for (const auto& k : keys) expected.push_back(*store->get(k));
  // One counter for each thread, in a vector that is not resized while they run, so the counting
  // needs no lock.
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < mismatches.size(); ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round)
        for (size_t i = 0; i < keys.size(); ++i) {
          // Each thread starts one key further on, so different entries are decoded at the same
          // time: thread 3 begins with keys[3] and wraps round at the end.
          size_t k = (i + t) % keys.size();
          auto got = store->get(keys[k]);
          if (!got || *got != expected[k]) ++mismatches[t];
        }
    });
  // The threads use the store, keys and counters by reference, so they must end before the
  // counters are read and the locals go.
  for (auto& th : threads) th.join();
  EXPECT_THAT(mismatches, testing::Each(0));
}

// ---- decoding rules over a hand-made table ----------------------------------

Bytes brotli(const std::string& text) {
  // `size` is the room available on the way in and the real stream length on the way out, hence
  // the resize after the call.
  size_t size = BrotliEncoderMaxCompressedSize(text.size());
  Bytes out(size);
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

TEST(EmbeddedAssets, ServesNothingUnlessTheStreamDecodesToExactlyThePlainSize) {
  const std::string plain = "<!doctype html><title>t</title>" + std::string(300, 'x');
  const Bytes good = brotli(plain);
  Bytes blob;
  std::vector<assets::Entry> entries;
  // Appends the whole stream but records sizes shifted by the deltas, so an entry can lie about
  // either one. The offset is the blob's length before the append. The sums are done in int64_t
  // because deltas may be negative.
  auto add = [&](const char* key, const Bytes& stream, int64_t size_delta, int64_t plain_delta) {
    entries.push_back({key, static_cast<uint32_t>(blob.size()),
                       static_cast<uint32_t>(int64_t(stream.size()) + size_delta),
                       static_cast<uint32_t>(int64_t(plain.size()) + plain_delta)});
    blob.insert(blob.end(), stream.begin(), stream.end());
  };
  Bytes corrupt = good;
  corrupt[corrupt.size() / 2] ^= 0x5a;
  Bytes trailing = good;
  // The extra byte counts in the recorded compressed size, so the decoder is given input that goes
  // on after the stream's end.
  trailing.push_back(0x00);
  // Keys in byte order, as the packer writes them.
  add("/a-good", good, 0, 0);
  add("/b-plain-size-too-big", good, 0, +1);
  add("/c-plain-size-too-small", good, 0, -1);
  add("/d-corrupt", corrupt, 0, 0);
  add("/e-truncated", good, -1, 0);
  add("/f-trailing-byte", trailing, 0, 0);
  add("/g-empty-plain", brotli(""), 0, -int64_t(plain.size()));
  // The table points into both vectors, so it is built after the last add(); growing either one
  // could move its buffer.
  const assets::Table table{entries.data(), entries.size(), blob.data()};
  EmbeddedAssets store(table);

  auto got = store.get("/a-good");
  ASSERT_TRUE(got);
  EXPECT_EQ(text_of(*got), plain);
  for (const char* key : {"/b-plain-size-too-big", "/c-plain-size-too-small", "/d-corrupt",
                          "/e-truncated", "/f-trailing-byte"})
    EXPECT_FALSE(store.get(key)) << key;
  auto empty = store.get("/g-empty-plain");
  // An asset of zero bytes is found and empty, which differs from the missing result of a refused
  // one.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(EmbeddedAssets, EmptyTableServesNothing) {
  const assets::Table table{nullptr, 0, nullptr};
  EmbeddedAssets store(table);
  EXPECT_FALSE(store.get("/index.html"));
  EXPECT_FALSE(store.get(""));
}

// ---- the packer's output -----------------------------------------------------

TEST(PackFormat, FixtureTableIsSortedContiguousAndDecodesToTheFiles) {
  const auto& t = assets::pack_fixture();
  // Byte order: upper case before lower case, UTF-8 names last.
  EXPECT_THAT(keys_of(t),
              testing::ElementsAre("/Z.txt", "/a.txt", "/empty.txt", "/repeats.txt", "/sub/b.json",
                                   "/sub/deeper/c.css", "/ключ с пробелом.txt"));
  // Each entry must begin where the one before it ended: compressed sizes of 10 and 7 require
  // offsets 0, 10 and 17.
  uint32_t offset = 0;
  for (size_t i = 0; i < t.count; ++i) {
    const auto& e = t.entries[i];
    EXPECT_EQ(e.offset, offset) << e.key;
    offset += e.compressed_size;
    // Each entry is a whole Brotli stream on its own, readable by any decoder.
    const Bytes file = read_file(std::string(kPackFixtureDir) + e.key);
    ASSERT_EQ(e.plain_size, file.size()) << e.key;
    // The spare byte lets a stream that is one byte too long decode and then fail the comparison,
    // and gives the empty file a buffer that is not null.
    Bytes out(file.size() + 1);
    size_t out_size = out.size();
    ASSERT_EQ(BrotliDecoderDecompress(e.compressed_size, t.blob + e.offset, &out_size, out.data()),
              BROTLI_DECODER_RESULT_SUCCESS)
        << e.key;
    out.resize(out_size);
    EXPECT_TRUE(out == file) << e.key;
  }
  // The store is a temporary that is gone after this statement, so the pointer from find() must
  // not point into the store itself.
  const auto* repeats = EmbeddedAssets(t).find("/repeats.txt");
  ASSERT_NE(repeats, nullptr);
  EXPECT_LT(repeats->compressed_size * 10, repeats->plain_size);  // compressed at a high level
}

// The process id keeps test processes that run side by side apart. Within one process the path is
// the same each time, so only one TempDir may exist at once.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("tavrin-pack-test-" + std::to_string(getpid()));
  TempDir() {
    // Clears what an earlier process with the same id may have left behind.
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

struct ToolRun {
  int status;
  std::string err;
};

// Runs the tool through the shell with its stderr sent to a file beside the output directory, not
// in it. Arguments are put in single quotes and so must not contain one.
ToolRun run_pack(const TempDir& tmp, const std::vector<std::string>& args) {
  std::string cmd = std::string("'") + kPackTool + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  const fs::path err = tmp.path / "stderr.txt";
  cmd += " 2>'" + err.string() + "'";
  int raw = std::system(cmd.c_str());
  // A tool ended by a signal has no exit code and is reported as -1, which matches none of the
  // expected statuses.
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text_of(read_file(err))};
}

TEST(PackTool, SameInputGivesTheSameBytes) {
  TempDir tmp;
  const fs::path out = tmp.path / "out";
  ASSERT_EQ(run_pack(tmp, {out.string(), "pack_fixture", kPackFixtureDir}).status, 0);
  const Bytes bin = read_file(out / "pack_fixture.bin");
  const Bytes cpp = read_file(out / "pack_fixture.cpp");
  const Bytes s = read_file(out / "pack_fixture.S");
  // Writes to the same directory again, because the assembly file contains the output path and
  // would differ in another one. The first results are already in memory.
  ASSERT_EQ(run_pack(tmp, {out.string(), "pack_fixture", kPackFixtureDir}).status, 0);
  EXPECT_TRUE(read_file(out / "pack_fixture.bin") == bin);
  EXPECT_TRUE(read_file(out / "pack_fixture.cpp") == cpp);
  EXPECT_TRUE(read_file(out / "pack_fixture.S") == s);
  // The build's own table came from the same files: same blob, same source.
  const fs::path generated = kGeneratedDir;
  EXPECT_TRUE(read_file(generated / "pack_fixture.bin") == bin);
  EXPECT_TRUE(read_file(generated / "pack_fixture.cpp") == cpp);
  // That path is also why the assembly file is not compared with the build's copy; only its
  // reference to the blob is checked.
  EXPECT_THAT(text_of(s), testing::HasSubstr(".incbin \"" + (out / "pack_fixture.bin").string()));
}

TEST(PackTool, ErrorsExitNonZeroWithAMessageAndWriteNothing) {
  TempDir tmp;
  const fs::path out = tmp.path / "out";
  const std::string missing = (tmp.path / "no-such-dir").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Status 1 stands for arguments the tool rejects, 2 for a wrong number of them. The second case
  // passes the tool's own file where a directory is expected.
  const Case cases[] = {
      {{out.string(), "t", missing}, 1, "tavrin-pack: cannot read directory " + missing + "\n"},
      {{out.string(), "t", kPackTool},
       1,
       std::string("tavrin-pack: cannot read directory ") + kPackTool + "\n"},
      {{out.string(), "9lives", kPackFixtureDir}, 1, "tavrin-pack: not a C identifier: 9lives\n"},
      {{out.string(), "a-b", kPackFixtureDir}, 1, "tavrin-pack: not a C identifier: a-b\n"},
      {{out.string(), "t"}, 2, "usage: tavrin-pack OUT_DIR SYMBOL INPUT_DIR\n"},
  };
  for (const auto& c : cases) {
    auto r = run_pack(tmp, c.args);
    EXPECT_EQ(r.status, c.status) << c.message;
    // Compares all of stderr, so additional output fails as well.
    EXPECT_EQ(r.err, c.message);
  }
  // One check after the loop covers every case, as they share `out`: not even the directory may
  // have been created.
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace tavrin::config
