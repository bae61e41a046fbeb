// The self-updater: minisign verification against signatures the minisign
// CLI makes at run time, the manifest, the URL rule, and check/download/
// install against a loopback server.
#include "updater/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sched.h>
#include <sodium.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/fake/fake_app.h"
#include "updater/http_fetch.h"
#include "updater/manifest.h"
#include "updater/minisign.h"
#include "updater/updater_service.h"

namespace tavrin::updater {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- helpers ---------------------------------------------------------------

class TempDir {
 public:
  // mkdtemp replaces the six X's in the string it is given, so the pattern has to be a mutable
  // std::string, and path_ is set after the call, when the real name is known.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tavrin-updater-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  // The error_code overload of remove_all reports a failure instead of throwing, which matters in
  // a destructor: an exception leaving it would end the whole test program.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as an empty string, so a target that has gone missing shows
// up as a failed comparison with the expected bytes rather than as an exception.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Truncates and rewrites an existing file in place, so its inode and mode stay as they were. Tests
// that reset the target this way therefore keep the permissions the previous step left.
void write_file(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// sodium_base64_ENCODED_LEN counts the terminating NUL that sodium_bin2base64 writes. Three bytes
// need a buffer of five and give four characters; the resize drops the NUL so that it does not end
// up in JSON or key text.
std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Undecodable text becomes the marker "<bad>", so a broken input fails the comparison that uses it
// instead of dereferencing an empty result.
std::string unb64(std::string_view text) {
  auto bytes = decode_base64(text);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<bad>");
}

// getline drops the newline, and a newline at the end of the text adds no empty last line. For
// text that ends in a newline, join_lines therefore restores exactly what was split, which lets
// tests change one line and leave the others byte for byte alone.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Rewrites the decoded bytes of line `index` of a signature or key file.
std::string edit_line_bytes(const std::string& file, size_t index,
                            const std::function<void(std::string&)>& edit) {
  // The line is decoded, edited and encoded again, so it is still well-formed Base64 afterwards.
  // What the parser then objects to is the length or content of the bytes. An index past the last
  // line throws from at().
  auto lines = lines_of(file);
  std::string bytes = unb64(lines.at(index));
  edit(bytes);
  lines[index] = b64(bytes);
  return join_lines(lines);
}

// Pseudo-random package bytes, zero bytes included.
std::string package_bytes(size_t n, uint32_t seed) {
  // A linear congruential generator whose unsigned arithmetic wraps at 32 bits. The top byte is
  // used because the low bits of such a generator repeat quickly: here the lowest one simply
  // alternates. The same size and seed give the same bytes on each run.
  std::string out(n, '\0');
  for (auto& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

// The trusted comment a release of `version` for this machine is signed with.
std::string release_comment(std::string_view version = "2.0.1") {
  // On an x86_64 machine the default gives "tavrin 2.0.1 linux-x86_64". The version has to equal
  // the one in the update being installed, or install() refuses the package even though its
  // signature is good.
  return "tavrin " + std::string(version) + " " + current_platform_key();
}

// A key pair made by the minisign CLI, or the files of a given one.
class KeyPair {
 public:
  // -W creates the secret key without a password, which sign() depends on because its commands get
  // no terminal input. A failure is recorded with EXPECT, since the fatal ASSERT macros return
  // from the function and cannot be used in a constructor.
  KeyPair() {
    EXPECT_EQ(run("minisign -G -W -p key.pub -s key.sec"), 0) << "the minisign CLI is needed";
  }
  // Works on copies in its own temporary directory, so the data and signature files that sign()
  // writes next to the keys do not land in the source tree.
  KeyPair(const fs::path& pub, const fs::path& sec) {
    fs::copy_file(pub, dir_.path() / "key.pub");
    fs::copy_file(sec, dir_.path() / "key.sec");
  }
  std::string pub_file() const { return read_file(dir_.path() / "key.pub"); }
  // Encodes the whole key file, comment line included, so the key itself is in Base64 twice: once
  // on its line and once as part of the file. parse_public_key_base64 undoes the outer layer and
  // parse_public_key_file reads what is inside.
  std::string public_key() const { return b64(pub_file()); }
  // The .minisig text of `data`.
  std::string sign(std::string_view data, bool legacy = false,
                   const std::string& trusted_comment = release_comment()) const {
    // data and data.sig are overwritten by each call, so two calls on one KeyPair must not
    // overlap. The trusted comment is placed between single quotes in a shell command and so must
    // not contain one itself.
    write_file(dir_.path() / "data", data);
    std::string cmd = std::string("minisign -S ") + (legacy ? "-l " : "") +
                      "-s key.sec -m data -x data.sig -t '" + trusted_comment + "'";
    EXPECT_EQ(run(cmd), 0) << cmd;
    return read_file(dir_.path() / "data.sig");
  }

 private:
  int run(const std::string& cmd) const {
    // The command runs only if the cd succeeds, and it reads end of file from /dev/null where it
    // might otherwise wait for a prompt. The result is the status from std::system, which is 0
    // when the command exited with 0.
    std::string full =
        "cd '" + dir_.path().string() + "' && " + cmd + " </dev/null >/dev/null 2>&1";
    return std::system(full.c_str());
  }
  TempDir dir_;
};

// Masks off the file type and keeps the permission, setuid, setgid and sticky bits: a regular
// file's 0100755 becomes 0755. A failed stat gives 0, which none of the modes expected here
// equals. Symbolic links are followed.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Two different inode numbers for the same name show that the name now belongs to another file,
// while an overwrite in place would leave the number unchanged.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// Directory order is unspecified, so the names are sorted to make them comparable. Names with a
// leading dot are listed too, so a hidden temporary file left by an installation would be noticed.
std::vector<std::string> dir_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A loopback port nothing listens on.
int closed_port() {
  // The address keeps port 0, which makes the kernel choose a free port at bind. getsockname reads
  // back the number, and closing the socket, on which listen was not called, leaves a port where a
  // connection is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// ---- minisign ----------------------------------------------------------------

// Suites that sign with two fresh key pairs: the updater's and another one.
class WithKeys : public ::testing::Test {
 protected:
  // Google Test calls this once before the first test of a suite, so the tests of one suite share
  // the key pairs. The static members are common to the suites derived from this class; that works
  // because one suite is torn down before the next is set up.
  static void SetUpTestSuite() {
    key_ = std::make_unique<KeyPair>();
    other_ = std::make_unique<KeyPair>();
    const fs::path fixtures = fs::path(TAVRIN_SOURCE_DIR) / "tests/fixtures/updater";
    test_key_ = std::make_unique<KeyPair>(fixtures / "test-key.pub", fixtures / "test-key.sec");
  }
  // Destroying the pairs deletes their temporary directories as the suite ends, instead of leaving
  // that to static destruction at program exit.
  static void TearDownTestSuite() {
    key_.reset();
    other_.reset();
    test_key_.reset();
  }
  static inline std::unique_ptr<KeyPair> key_;
  static inline std::unique_ptr<KeyPair> other_;
  // The committed test key that the test builds of the client trust.
  static inline std::unique_ptr<KeyPair> test_key_;
};

class MinisignTest : public WithKeys {};

// A key id is stored with its least significant byte first and printed as one hexadecimal number,
// so the bytes are read from the last to the first: 2A 58 5B 0F 9C B6 28 00 prints as
// 28B69C0F5B582A.
TEST_F(MinisignTest, KeyIdsReadAsMinisignPrintsThem) {
  // The comment line of a generated key names its id; so does the shipped key's.
  for (const std::string& file :
       {key_->pub_file(), unb64(read_file(fs::path(TAVRIN_SOURCE_DIR) / "src/updater.pub"))}) {
    auto key = parse_public_key_file(file);
    ASSERT_TRUE(key) << key.error();
    EXPECT_THAT(lines_of(file)[0], testing::EndsWith(" " + key_id_hex(key->key_id))) << file;
  }
  // src/updater.pub holds the Base64 of a complete key file, not the file itself. That is why the
  // loop above decodes it before parsing, while this call takes it as it is.
  auto shipped =
      parse_public_key_base64(read_file(fs::path(TAVRIN_SOURCE_DIR) / "src/updater.pub"));
  ASSERT_TRUE(shipped) << shipped.error();
  // The expected id is written out, so replacing src/updater.pub makes this line fail until the
  // new key's id is entered here as well.
  EXPECT_EQ(key_id_hex(shipped->key_id), "7CA528F3FB09EFE6");
  // Leading zero digits are not written.
  EXPECT_EQ(key_id_hex({0x2A, 0x58, 0x5B, 0x0F, 0x9C, 0xB6, 0x28, 0x00}), "28B69C0F5B582A");
  EXPECT_EQ(key_id_hex({0, 0, 0, 0, 0, 0, 0, 0}), "0");
}

TEST_F(MinisignTest, RejectsMalformedKeysAndSignatures) {
  const std::string pub = key_->pub_file();
  const std::string sig = key_->sign("data");
  auto lines = lines_of(sig);
  // Replaces one line of a valid signature file and leaves the other three alone, so that a case
  // has a single defect and the expected message can be tied to it.
  auto with_line = [&](size_t i, std::string text) {
    auto l = lines;
    l[i] = std::move(text);
    return join_lines(l);
  };
  struct KeyCase {
    std::string base64;
    const char* error;
  };
  // A key line holds 42 bytes: a two-byte algorithm, an eight-byte key id and a 32-byte key, hence
  // 41 after pop_back. With a 16-digit id the file is 113 bytes and its Base64 is 152 characters,
  // so taking 151 cuts the final "=". Changing the second byte turns "Ed" into "ED", which marks a
  // prehashed signature but is not a key algorithm.
  const KeyCase key_cases[] = {
      {"not base64!", "the updater public key is not valid Base64"},
      {b64(pub).substr(0, 151), "the updater public key is not valid Base64"},  // padding cut
      {b64(lines_of(pub)[1] + "\n"), "the updater public key file must have two lines"},
      {b64("comment\n" + lines_of(pub)[1] + "\n"),
       "the updater public key file does not start with an untrusted comment"},
      {b64(edit_line_bytes(pub, 1, [](std::string& b) { b.pop_back(); })),
       "the updater public key has the wrong length (41 bytes, expected 42)"},
      {b64(edit_line_bytes(pub, 1, [](std::string& b) { b[1] = 'D'; })),
       "the updater public key is not an Ed25519 key"},
  };
  for (const auto& c : key_cases) {
    auto key = parse_public_key_base64(c.base64);
    // Stops the test if the input was accepted, because there is then no error to read on the next
    // line.
    ASSERT_FALSE(key) << c.base64;
    EXPECT_EQ(key.error(), c.error) << c.base64;
  }
  // Line breaks inside the setting's Base64 and CRLF line ends are tolerated.
  std::string wrapped = b64(pub);
  // Offset 76 is half of the 152 characters, so the setting becomes two equal lines, the usual way
  // of wrapping Base64.
  wrapped.insert(76, "\n");
  EXPECT_TRUE(parse_public_key_base64(wrapped));
  EXPECT_TRUE(parse_public_key_file(lines_of(pub)[0] + "\r\n" + lines_of(pub)[1] + "\r\n"));

  struct SigCase {
    std::string file;
    const char* error;
  };
  // The signature line is 74 bytes, made of two for the algorithm, eight for the key id and 64 for
  // the signature, which encode to 100 characters. Dropping the first leaves 99, which is no
  // multiple of four, so that case fails as Base64. The cases that go through edit_line_bytes stay
  // decodable and reach the length and algorithm checks instead.
  const SigCase sig_cases[] = {
      {lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n",
       "the signature file must have four lines"},
      {sig + "extra\n", "the signature file must have four lines"},
      {with_line(0, "comment"), "the signature file does not start with an untrusted comment"},
      {with_line(1, lines[1].substr(1)), "the signature line is not valid Base64"},
      {edit_line_bytes(sig, 1, [](std::string& b) { b += "x"; }),
       "the signature line has the wrong length (75 bytes, expected 74)"},
      {edit_line_bytes(sig, 1, [](std::string& b) { b[0] = 'X'; }),
       "unsupported signature algorithm"},
      {with_line(2, "trusted comment:no space"),
       "the signature file's third line is not a trusted comment"},
      {with_line(3, "@@@@"), "the global signature is not valid Base64"},
      {edit_line_bytes(sig, 3, [](std::string& b) { b.pop_back(); }),
       "the global signature has the wrong length (63 bytes, expected 64)"},
  };
  for (const auto& c : sig_cases) {
    auto parsed = parse_signature_file(c.file);
    ASSERT_FALSE(parsed) << c.file;
    EXPECT_EQ(parsed.error(), c.error) << c.file;
  }
  // A signature in a manifest is the Base64 of a whole .minisig file, and this outer layer has its
  // own message, distinct from the one for the signature line inside.
  EXPECT_EQ(parse_signature_base64("%%").error(), "the signature is not valid Base64");
}

// ---- manifest ------------------------------------------------------------------

TEST(UpdateManifest, ReadsFieldsAndStripsTheVPrefix) {
  // The leading v is dropped, while the pre-release part rc.1 and the build metadata b7 survive.
  // The unknown member "extra" is ignored, so a manifest may carry more fields than the client
  // reads.
  auto m = parse_manifest(
      R"({"version":"v2.0.1-rc.1+b7","notes":"Fixes","pub_date":"2025-01-31T12:00:00Z",
      "platforms":{"linux-x86_64":{"signature":"c2ln","url":"https://a.example/x86"},
                   "linux-aarch64":{"signature":"c2ln2","url":"https://a.example/arm"}},
      "extra":1})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(config::to_string(m->version), "2.0.1-rc.1+b7");
  EXPECT_EQ(m->notes, "Fixes");
  EXPECT_EQ(m->pub_date, "2025-01-31T12:00:00Z");
  auto arm = select_platform(*m, "linux-aarch64");
  ASSERT_TRUE(arm);
  EXPECT_EQ(arm->url, "https://a.example/arm");
  EXPECT_EQ(arm->signature, "c2ln2");
  EXPECT_EQ(select_platform(*m, "linux-riscv64").error(),
            "the update manifest has no package for linux-riscv64");

  // A null field and an absent one both read as no value. An empty platforms object parses as
  // well; the missing package is reported later, by select_platform, when one is asked for.
  auto bare = parse_manifest(R"({"version":"1.0.0","notes":null,"platforms":{}})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_FALSE(bare->notes);
  EXPECT_FALSE(bare->pub_date);
  // The expected key is built from the running machine's uname, for instance linux-x86_64, so the
  // test holds on other architectures too.
  utsname machine{};
  ASSERT_EQ(::uname(&machine), 0);
  EXPECT_EQ(current_platform_key(), std::string("linux-") + machine.machine);
}

TEST(UpdateManifest, NamesEachMalformedPart) {
  // A valid platforms member that cases append to a defective field, so that the field named in
  // the expected error is the one thing wrong with the document.
  const std::string p =
      R"("platforms":{"linux-x86_64":{"signature":"s","url":"https://a.example/p"}})";
  struct Case {
    std::string json;
    const char* error;
  };
  // Exactly one v is stripped from a version: "vv2.0.0" is reported as "v2.0.0", the text left
  // after the strip. An empty platforms array is refused although an empty object is accepted,
  // since the type is what counts.
  const Case cases[] = {
      {"{", "not valid JSON"},
      {"[]", "not a JSON object"},
      {"{" + p + "}", "missing `version`"},
      {R"({"version":2,)" + p + "}", "`version` must be a string"},
      {R"({"version":"",)" + p + "}", "`version` is empty"},
      {R"({"version":"2.0",)" + p + "}",
       "`version`: invalid version \"2.0\": expected major.minor.patch"},
      {R"({"version":"vv2.0.0",)" + p + "}", "`version`: invalid version \"v2.0.0\""},
      {R"({"version":"1.0.0","notes":5,)" + p + "}", "`notes` must be a string or null"},
      {R"({"version":"1.0.0","pub_date":"yesterday",)" + p + "}",
       "`pub_date` \"yesterday\" is not an RFC 3339 date-time"},
      {R"({"version":"1.0.0"})", "missing `platforms`"},
      {R"({"version":"1.0.0","platforms":[]})", "`platforms` must be an object"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":"u"}})",
       "platform \"linux-x86_64\" must be an object"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"signature":"s"}}})",
       "missing `url` of platform \"linux-x86_64\""},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"signature":"s","url":""}}})",
       "`url` of platform \"linux-x86_64\" is empty"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"signature":1,"url":"u"}}})",
       "`signature` of platform \"linux-x86_64\" must be a string"},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(c.json);
    ASSERT_FALSE(m) << c.json;
    // Compares the start of the message, so further detail after the listed text, such as the
    // reason a version is invalid, does not matter here.
    EXPECT_THAT(m.error(), StartsWith(std::string("invalid update manifest: ") + c.error))
        << c.json;
  }
}

TEST(UpdateManifest, Rfc3339DateTimes) {
  // The table covers both shape and calendar. T, t or a blank may separate date and time, and Z
  // may be in lower case. Days are checked against the month and leap year, so 2000 has a 29
  // February and 1900 does not. Seconds may reach 60, but hours stop at 23, in the time as well as
  // in the offset, and an offset is required.
  const std::pair<const char*, bool> cases[] = {
      {"2025-01-31T12:00:00Z", true},
      {"2025-01-31t12:00:00.123456z", true},
      {"2025-01-31 23:59:59-05:30", true},
      {"2024-02-29T00:00:00+00:00", true},  // leap year
      {"2000-02-29T00:00:00Z", true},       // divisible by 400
      {"2016-12-31T23:59:60Z", true},       // leap second
      {"1900-02-29T00:00:00Z", false},      // divisible by 100
      {"2023-02-29T00:00:00Z", false},
      {"2025-04-31T00:00:00Z", false},
      {"2025-00-10T00:00:00Z", false},
      {"2025-13-10T00:00:00Z", false},
      {"2025-01-31T24:00:00Z", false},
      {"2025-01-31T12:60:00Z", false},
      {"2025-01-31T12:00:00", false},    // no offset
      {"2025-01-31T12:00:00.Z", false},  // empty fraction
      {"2025-01-31T12:00:00+0530", false},
      {"2025-01-31T12:00:00+24:00", false},
      {"2025-01-31", false},
      {"2025-1-31T12:00:00Z", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_rfc3339(text), ok) << text;
}

// ---- URL rule -------------------------------------------------------------------

TEST(UpdaterUrl, AcceptsHttpsAndLoopbackHttpOnly) {
  struct Case {
    const char* url;
    bool loopback_http;
    const char* result;  // the normalised URL, or the start of the error
  };
  const Case cases[] = {
      {"https://updates.example/latest.json", false, "https://updates.example/latest.json"},
      {"HTTPS://updates.example/a", false, "https://updates.example/a"},
      {"http://127.0.0.1:8080/x", false, "not an https URL: http://127.0.0.1:8080/x"},
      {"http://127.0.0.1:8080/x", true, "http://127.0.0.1:8080/x"},
      {"http://127.255.0.1/x", true, "http://127.255.0.1/x"},
      {"http://localhost:1/x", true, "http://localhost:1/x"},
      {"http://[::1]:1/x", true, "http://[::1]:1/x"},
      {"http://128.0.0.1/x", true, "not an https URL"},
      {"http://0.0.0.0/x", true, "not an https URL"},
      {"http://127.0.0.1.evil.example/x", true, "not an https URL"},
      {"http://127.0.0.1@evil.example/x", true, "not an https URL"},
      {"http://127.1/x", true, "http://127.0.0.1/x"},  // the host is checked as curl reads it
      {"ftp://127.0.0.1/x", true, "not an https URL"},
      {"file:///etc/passwd", true, "invalid URL \"file:///etc/passwd\""},
      {"not a url", true, "invalid URL \"not a url\": "},
      {"https://", false, "invalid URL \"https://\": "},
  };
  for (const auto& c : cases) {
    auto r = check_url(c.url, c.loopback_http);
    // The URL or the error goes into one string, so a single prefix column covers both outcomes.
    EXPECT_THAT(r ? *r : r.error(), StartsWith(c.result)) << c.url;
    // An expected text that begins with "http" stands for an accepted URL; the error texts in the
    // table begin with "not an" or "invalid". A new case has to keep to this, or it will test the
    // wrong outcome.
    EXPECT_EQ(r.has_value(), std::string(c.result).starts_with("http")) << c.url;
  }
}

// ---- loopback server -----------------------------------------------------------

class UpdateServer {
 public:
  struct Reply {
    // Tests fill a Reply with designated initialisers, which C++ requires in declaration order:
    // {.body = x, .stall = true} compiles and the reverse does not. Moving a member can therefore
    // break callers. Members left out keep their defaults, so {} is an empty 200 answer.
    int status = 200;
    std::string body{};
    std::string location{};  // a redirect
    bool stall = false;      // answers only when the server is torn down
  };

  UpdateServer() {
    // One request per connection and two-second socket timeouts keep idle or half-open connections
    // from occupying the server's threads, which would delay the join in the destructor.
    server_.set_keep_alive_max_count(1);
    server_.set_read_timeout(2, 0);
    server_.set_write_timeout(2, 0);
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply;
      {
        std::unique_lock lock(mutex_);
        // Counted before the path is looked up, so a request that ends in 404 is counted as well.
        ++hits_[req.path];
        auto it = replies_.find(req.path);
        if (it == replies_.end()) {
          res.status = 404;
          return;
        }
        // The reply is copied while the lock is held and sent after it is released. A later set()
        // can then replace the entry without touching an answer already under way.
        reply = it->second;
        // The wait gives up the mutex, so set() and hits() still work while a request is stalled.
        // It ends when the destructor sets released_, or after ten seconds at the latest.
        if (reply.stall)
          released_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
      }
      res.status = reply.status;
      if (!reply.location.empty()) res.set_header("Location", reply.location);
      res.set_content(reply.body, "application/octet-stream");
    });
    // The port is bound in the constructor, before the thread starts, so url() already has the
    // right number when the constructor returns. If binding fails, port_ is not positive and ok()
    // tells the fixture so.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // Stalled handlers are released before the server is stopped; otherwise the join could wait out
  // their ten seconds. The join has to be complete before the members go away, because the
  // handlers use the mutex and both maps.
  ~UpdateServer() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
    server_.stop();
    thread_.join();
  }

  bool ok() const { return port_ > 0; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  void set(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
  }
  // The map lookup inserts 0 for a path that was not requested, so such a path reads as zero hits.
  // That insertion is also why this method is not const.
  int hits(const std::string& path) {
    std::lock_guard lock(mutex_);
    return hits_[path];
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  // Guards released_, replies_ and hits_, which are shared between the test's thread and the
  // server's handler threads.
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::map<std::string, Reply> replies_;
  std::map<std::string, int> hits_;
};

std::string manifest_json(const std::string& version, const std::string& url,
                          const std::string& signature_b64,
                          const std::string& platform = current_platform_key()) {
  // nlohmann::json turns a brace list into an object when its elements are pairs starting with a
  // string, hence the extra braces around the single platform entry. The notes and date are fixed
  // here, and the tests of check() expect them back as body and date.
  nlohmann::json m = {{"version", version},
                      {"notes", "Faster paste"},
                      {"pub_date", "2025-06-01T10:00:00Z"},
                      {"platforms", {{platform, {{"signature", signature_b64}, {"url", url}}}}}};
  return m.dump();
}

class UpdaterTest : public WithKeys {
 protected:
  // Runs before each test on a new fixture object, so hit counts, replies and the target start
  // afresh. The old build gets mode 0644 so that a later 0755 can only come from an installation.
  // If the server has no port, the failed ASSERT keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    target_ = dir_.path() / "tavrin";
    write_file(target_, kOld);
    ::chmod(target_.c_str(), 0644);
    package_ = package_bytes(200'000, 7);
    // The manifest carries the complete .minisig text in Base64, so what sign() returns is encoded
    // as a whole.
    signature_ = b64(key_->sign(package_));
    server_.set("/pkg", {.body = package_});
    server_.set("/latest.json", {.body = manifest_json("2.0.1", server_.url("/pkg"), signature_)});
  }

  UpdaterOptions options() const {
    UpdaterOptions o;
    o.endpoints = {server_.url("/latest.json")};
    o.public_key = key_->public_key();
    // The running version is a pre-release, so that the plain release 2.0.0 already counts as
    // newer and numeric pre-release parts can be compared.
    o.current_version = *config::parse_semver("2.0.0-75");
    o.target = target_;
    o.allow_plain_http_loopback = true;
    o.connect_timeout = std::chrono::milliseconds(2000);
    o.manifest_timeout = std::chrono::milliseconds(5000);
    o.download_timeout = std::chrono::milliseconds(5000);
    return o;
  }

  // Takes the options by value, so a test can keep one set, change a field and make a further
  // updater from it, as the redirect test does.
  Updater make(UpdaterOptions o) const {
    auto u = Updater::create(std::move(o));
    EXPECT_TRUE(u) << u.error();
    return std::move(*u);
  }

  static constexpr std::string_view kOld = "#!/bin/sh\necho old build\n";
  UpdateServer server_;
  TempDir dir_;
  fs::path target_;
  std::string package_;
  std::string signature_;
};

TEST_F(UpdaterTest, CheckOffersOnlyANewerVersion) {
  struct Case {
    const char* listed;
    const char* offered;  // nullptr: not newer than 2.0.0-75
  };
  // The order is that of semantic versioning. 2.0.0-8 comes before 2.0.0-75 because 8 is less than
  // 75, although as text it would sort after it. Build metadata does not count, so 2.0.0-75+b2
  // equals the running version and is not offered.
  const Case cases[] = {
      {"2.0.1", "2.0.1"},       {"v2.0.1", "2.0.1"},   {"2.0.0", "2.0.0"},  // release > pre-release
      {"2.0.0-76", "2.0.0-76"}, {"2.0.0-75", nullptr}, {"2.0.0-75+b2", nullptr},
      {"2.0.0-8", nullptr},  // numeric identifiers compare as numbers
      {"1.9.9", nullptr},
  };
  auto updater = make(options());
  for (const auto& c : cases) {
    server_.set("/latest.json", {.body = manifest_json(c.listed, server_.url("/pkg"), signature_)});
    // There are three outcomes: an error, success holding no update, and success holding one. The
    // outer test below separates the first, and testing *found separates the other two.
    auto found = updater.check();
    ASSERT_TRUE(found) << c.listed << ": " << found.error();
    if (!c.offered) {
      EXPECT_FALSE(*found) << c.listed;
      continue;
    }
    ASSERT_TRUE(*found) << c.listed;
    EXPECT_EQ((*found)->version, c.offered);
    EXPECT_EQ((*found)->current_version, "2.0.0-75");
    EXPECT_EQ((*found)->date, "2025-06-01T10:00:00Z");
    EXPECT_EQ((*found)->body, "Faster paste");
    EXPECT_EQ((*found)->url, server_.url("/pkg"));
    EXPECT_EQ((*found)->signature, signature_);
  }
  // Checking reads the manifest and leaves the package alone, whatever version is listed.
  EXPECT_EQ(server_.hits("/pkg"), 0);
}

TEST_F(UpdaterTest, CheckReportsFetchAndManifestErrors) {
  // The URL is fixed once because the same text serves as the endpoint and as part of the expected
  // error.
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/latest.json";
  struct Case {
    UpdateServer::Reply reply;
    std::string endpoint;
    std::string error;  // "" when the check answers no update
  };
  // 1 << 20 is 1048576, so the body of 1048577 blanks is the smallest that exceeds the limit.
  // Blanks are not valid JSON either, so getting the size message shows that the limit is applied
  // before parsing. An unlisted platform is an error for 2.0.1 but not for 2.0.0-75, because
  // versions are compared before the platform is looked up.
  const Case cases[] = {
      {{.body = "{\"version\":"}, "", "invalid update manifest: not valid JSON"},
      {{.body = manifest_json("2.0.1", "u", "s", "linux-nonexistent")},
       "",
       "the update manifest has no package for " + current_platform_key()},
      // An up-to-date client does not need its platform listed.
      {{.body = manifest_json("2.0.0-75", "u", "s", "linux-nonexistent")}, "", ""},
      {{.status = 404, .body = "no"}, "", server_.url("/latest.json") + " answered HTTP 404"},
      {{.status = 500}, "", server_.url("/latest.json") + " answered HTTP 500"},
      {{.body = std::string((1 << 20) + 1, ' ')},
       "",
       "the update manifest is larger than 1048576 bytes"},
      {{}, refused, "cannot fetch " + refused + ": "},
  };
  for (const auto& c : cases) {
    server_.set("/latest.json", c.reply);
    auto o = options();
    if (!c.endpoint.empty()) o.endpoints = {c.endpoint};
    auto found = make(o).check();
    if (c.error.empty()) {
      ASSERT_TRUE(found) << found.error();
      EXPECT_FALSE(*found);
    } else {
      ASSERT_FALSE(found) << c.error;
      EXPECT_THAT(found.error(), StartsWith(c.error));
    }
  }
}

// An HTTP error status is enough to move on to the next endpoint. The single hit on the first one
// shows that it was asked, and not asked again.
TEST_F(UpdaterTest, LaterEndpointsStandInForFailingOnes) {
  server_.set("/broken.json", {.status = 503});
  auto o = options();
  o.endpoints = {server_.url("/broken.json"), server_.url("/latest.json")};
  auto found = make(o).check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "2.0.1");
  EXPECT_EQ(server_.hits("/broken.json"), 1);
}

TEST_F(UpdaterTest, RedirectsAreCheckedBeforeTheyAreFollowed) {
  // 0.0.0.0 reaches this host on Linux, so a wrongly followed redirect would
  // show up as a hit rather than leave the machine.
  const std::string outside = "http://0.0.0.0:" + std::to_string(server_.port()) + "/latest.json";
  // A relative Location is resolved against the URL that was requested, so this one leads to
  // /latest.json on the same server.
  server_.set("/relative", {.status = 302, .location = "/latest.json"});
  server_.set("/to-plain", {.status = 301, .location = outside});
  server_.set("/loop", {.status = 307, .location = "/loop"});

  auto o = options();
  o.endpoints = {server_.url("/relative")};
  auto found = make(o).check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ(server_.hits("/latest.json"), 1);

  o.endpoints = {server_.url("/to-plain")};
  found = make(o).check();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "refusing a redirect from " + server_.url("/to-plain") +
                               ": not an https URL: " + outside);
  // Still the one hit from the relative redirect above: the refused target was not contacted.
  EXPECT_EQ(server_.hits("/latest.json"), 1);

  o.endpoints = {server_.url("/loop")};
  found = make(o).check();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "too many redirects from " + server_.url("/loop"));
  // The first request plus five followed redirects make six. The sixth answer is again a redirect,
  // and that is where the updater gives up.
  EXPECT_EQ(server_.hits("/loop"), 6);
}

TEST_F(UpdaterTest, HttpsOnlyUpdaterRefusesPlainHttp) {
  auto o = options();
  // Endpoints are checked when the updater is created, so the refusal comes before a request is
  // sent. The single manifest hit counted at the end belongs to the second updater.
  o.allow_plain_http_loopback = false;
  auto updater = Updater::create(o);
  ASSERT_FALSE(updater);
  EXPECT_EQ(updater.error(),
            "invalid update endpoint: not an https URL: " + server_.url("/latest.json"));

  // A loopback-http updater still refuses a package URL that is not loopback.
  const std::string outside = "http://0.0.0.0:" + std::to_string(server_.port()) + "/pkg";
  server_.set("/latest.json", {.body = manifest_json("2.0.1", outside, signature_)});
  auto plain = make(options());
  auto found = plain.check();
  // check() passes on a package URL it would not fetch; the URL rule is applied to it in
  // download_and_install. The condition tests both layers, since **found needs a successful result
  // that also holds an update.
  ASSERT_TRUE(found && *found);
  auto installed = plain.download_and_install(**found);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "not an https URL: " + outside);
  EXPECT_EQ(server_.hits("/pkg"), 0);
  EXPECT_EQ(read_file(target_), kOld);
  EXPECT_EQ(server_.hits("/latest.json"), 1);
}

TEST_F(UpdaterTest, InstallReplacesTheTargetAtomically) {
  auto o = options();
  o.max_package_bytes = package_.size();  // the limit itself is allowed
  auto updater = make(o);
  auto found = updater.check();
  ASSERT_TRUE(found && *found);
  const ino_t old_inode = inode_of(target_);
  // An open stream stays bound to the file it opened, not to the name. After the installation it
  // still yields the old bytes, which it would not if the target had been overwritten in place.
  std::ifstream old_view(target_, std::ios::binary);  // like the running process's image

  auto installed = updater.download_and_install(**found);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(target_), package_);
  // The fixture created the target with 0644, so the executable mode is set by the installation
  // and not carried over from the old file.
  EXPECT_EQ(mode_of(target_), 0755u);
  EXPECT_NE(inode_of(target_), old_inode);  // a new file took the name
  std::string still_old((std::istreambuf_iterator<char>(old_view)),
                        std::istreambuf_iterator<char>());
  EXPECT_EQ(still_old, kOld);
  EXPECT_EQ(dir_names(dir_.path()), std::vector<std::string>{"tavrin"});  // no temporary left
}

// Every signature case, verified on its own and as an installation: a
// package that does not verify is refused before a byte is written.
TEST_F(UpdaterTest, SignaturesDecideWhatIsInstalled) {
  const std::string data = package_bytes(70'000, 1);
  const std::string prehashed = key_->sign(data);
  const std::string legacy = key_->sign(data, /*legacy=*/true);
  // The decoded key line starts with two algorithm bytes, and the eight-byte key id follows at
  // offset 2. The signature line has the same layout, which is why the forged case below can put
  // this id at the same place.
  const std::string our_id = unb64(lines_of(key_->pub_file())[1]).substr(2, 8);
  std::string flipped = data;
  // Flips one bit in the middle of the data, leaving the length unchanged.
  flipped[40'000] ^= 0x01;
  auto with_line = [](const std::string& file, size_t i, std::string text) {
    auto lines = lines_of(file);
    lines.at(i) = std::move(text);
    return join_lines(lines);
  };
  auto first_lines = [](const std::string& file, size_t n) {
    auto lines = lines_of(file);
    lines.resize(n);
    return lines;
  };
  // A trusted comment and its global signature, by the same key, of another
  // signature (of other data: signatures of the same data are the same bytes).
  const std::string other_comment = key_->sign("other data", false, "tavrin other build");

  // The key comes last and has a default, so cases for the updater's own key leave it out and the
  // two cases for the committed test key name it.
  struct Case {
    const char* name;
    std::string sig;    // the .minisig text
    std::string data;   // the package
    const char* error;  // "" when it verifies; else the start of the error
    const KeyPair* key = key_.get();
  };
  // A foreign signature is already refused by its key id; with our id written into it, it gets as
  // far as the signature check and fails there. The global signature covers the signature together
  // with the trusted comment, so a comment and global signature taken from another file do not
  // fit. In the last truncated case the final line has 88 characters and a newline: cutting 45
  // leaves 44 characters, which decode to 33 bytes.
  const Case cases[] = {
      {"good, prehashed (ED)", prehashed, data, ""},
      {"good, legacy (Ed)", legacy, data, ""},
      {"good, the test key, prehashed", test_key_->sign(data), data, "", test_key_.get()},
      {"good, the test key, legacy", test_key_->sign(data, true), data, "", test_key_.get()},
      {"tampered package, prehashed", prehashed, flipped, "signature verification failed"},
      {"tampered package, legacy", legacy, flipped, "signature verification failed"},
      {"tampered package, last byte missing", prehashed, data.substr(0, data.size() - 1),
       "signature verification failed"},
      {"signed by another key", other_->sign(data), data,
       "signature key id does not match the updater key (signed with "},
      {"signed by another key, our key id forged in",
       edit_line_bytes(other_->sign(data), 1, [&](std::string& b) { b.replace(2, 8, our_id); }),
       data, "signature verification failed"},
      // A prehashed signature relabelled legacy must not verify the data itself.
      {"algorithm relabelled", edit_line_bytes(prehashed, 1, [](std::string& b) { b[1] = 'd'; }),
       data, "signature verification failed"},
      {"truncated: empty", "", data, "the signature file must have four lines"},
      {"truncated: in the signature line", prehashed.substr(0, prehashed.find('\n') + 40), data,
       "the signature file must have four lines"},
      {"truncated: no global signature", join_lines(first_lines(prehashed, 3)), data,
       "the signature file must have four lines"},
      {"truncated: in the global signature", prehashed.substr(0, prehashed.size() - 45), data,
       "the global signature has the wrong length (33 bytes, expected 64)"},
      {"wrong trusted comment",
       with_line(prehashed, 2, "trusted comment: " + release_comment() + "!"), data,
       "trusted comment signature verification failed"},
      {"trusted comment and global signature of another signature",
       with_line(with_line(prehashed, 2, lines_of(other_comment)[2]), 3,
                 lines_of(other_comment)[3]),
       data, "trusted comment signature verification failed"},
  };
  for (const auto& c : cases) {
    const bool good = std::string_view(c.error).empty();
    auto pub = parse_public_key_base64(c.key->public_key());
    ASSERT_TRUE(pub) << pub.error();
    // The lambda is called on the spot and turns a parse error and a failed verification into the
    // same kind of Status, so one comparison covers both stages.
    auto verified = [&]() -> Status {
      auto sig = parse_signature_base64(b64(c.sig));
      if (!sig) return std::unexpected(sig.error());
      return verify(*pub, *sig, bytes_of(c.data));
    }();
    EXPECT_EQ(verified.has_value(), good) << c.name;
    if (!good) {
      ASSERT_FALSE(verified) << c.name;
      EXPECT_THAT(verified.error(), StartsWith(c.error)) << c.name;
    }

    // A good case before this one has replaced the target, so the old build is written back before
    // the next installation.
    write_file(target_, kOld);
    auto o = options();
    o.public_key = c.key->public_key();
    Update update;
    // Must equal the version in the default release_comment(), because install() compares the two
    // after the signature has been verified.
    update.version = "2.0.1";
    update.url = server_.url("/pkg");
    update.signature = b64(c.sig);
    // The package goes straight to install() with no download before it, so the refusals here come
    // from the checks in install() itself.
    auto installed = make(o).install(Package{update, bytes_of(c.data)});
    EXPECT_EQ(installed.has_value(), good) << c.name;
    if (!good) {
      EXPECT_THAT(installed.error(), StartsWith(c.error)) << c.name;
    }
    EXPECT_EQ(read_file(target_), good ? c.data : std::string(kOld)) << c.name;
    EXPECT_EQ(dir_names(dir_.path()), std::vector<std::string>{"tavrin"}) << c.name;
  }
  // The prehashed flag reflects the algorithm bytes of the signature line, and trusted_comment is
  // the text without its "trusted comment: " label.
  auto parsed = parse_signature_file(prehashed);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->prehashed);
  EXPECT_EQ(parsed->trusted_comment, release_comment());
  EXPECT_FALSE(parse_signature_file(legacy)->prehashed);
}

TEST_F(UpdaterTest, FailedDownloadsLeaveTheTargetUntouched) {
  std::string bigger = package_bytes(4096, 3);
  struct Case {
    const char* name;
    UpdateServer::Reply package;
    std::string signature;
    const char* error;
  };
  const Case cases[] = {
      {"tampered package", {.body = package_ + "x"}, signature_, "signature verification failed"},
      {"another key",
       {.body = package_},
       b64(other_->sign(package_)),
       "signature key id does not match the updater key"},
      {"signature of other bytes",
       {.body = package_},
       b64(key_->sign("other")),
       "signature verification failed"},
      {"garbage signature", {.body = package_}, "not base64", "the signature is not valid Base64"},
      {"missing package", {.status = 404}, signature_, "answered HTTP 404"},
      {"too large",
       {.body = bigger},
       b64(key_->sign(bigger)),
       "the update package is larger than 4095 bytes"},
      {"stalled server", {.body = package_, .stall = true}, signature_, "timed out"},
  };
  for (const auto& c : cases) {
    server_.set("/pkg", c.package);
    server_.set("/latest.json", {.body = manifest_json("2.0.1", server_.url("/pkg"), c.signature)});
    auto o = options();
    // The 4096-byte package is one byte over a limit of 4095; the other cases keep the default
    // limit. The stalled case gets 300 milliseconds to download, so the test does not sit through
    // the usual five seconds.
    o.max_package_bytes = std::string_view(c.name) == "too large" ? 4095 : o.max_package_bytes;
    o.download_timeout = std::chrono::milliseconds(c.package.stall ? 300 : 5000);
    auto updater = make(o);
    // Succeeds in each case, even with a signature that is not Base64, because check() hands the
    // signature on unread. The errors come from the download and installation.
    auto found = updater.check();
    ASSERT_TRUE(found && *found) << c.name;
    auto installed = updater.download_and_install(**found);
    ASSERT_FALSE(installed) << c.name;
    EXPECT_THAT(installed.error(), HasSubstr(c.error)) << c.name;
    EXPECT_EQ(read_file(target_), kOld) << c.name;
    // The mode is compared too, so a failed attempt that changed the permissions but not the
    // contents would be caught.
    EXPECT_EQ(mode_of(target_), 0644u) << c.name;
    EXPECT_EQ(dir_names(dir_.path()), std::vector<std::string>{"tavrin"}) << c.name;
  }
}

// The signed trusted comment names what a package is: "tavrin <version>
// <platform>". It is installed only as the version the manifest lists, for
// this platform, and newer than the running 2.0.0-75; a refused package is
// neither fetched nor written, and install() refuses it as well.
TEST_F(UpdaterTest, TheTrustedCommentMustNameTheListedNewerVersionForThisPlatform) {
  const std::string here = current_platform_key();
  const std::string form = "the signature's trusted comment is not \"tavrin <version> <platform>\"";
  // Changes the comment and keeps the old global signature, which then no longer matches it.
  auto with_comment = [](const std::string& sig, const std::string& comment) {
    auto lines = lines_of(sig);
    lines.at(2) = "trusted comment: " + comment;
    return join_lines(lines);
  };
  struct Case {
    const char* name;
    const char* listed;  // the manifest's version
    std::string sig;     // the .minisig text of the package
    std::string error;   // "" when it installs
  };
  // The signed version must equal the listed one, build metadata included, even though metadata
  // has no part in the ordering: 2.0.1 does not stand for 2.0.1+b7. A v prefix is ignored. The
  // tampered case names 99.0.0 in both places, yet fails on its global signature, so the comment
  // is authenticated before its fields are relied on. The form is strict: three fields with single
  // blanks between them.
  const Case cases[] = {
      {"newer, agreeing", "2.0.1", key_->sign(package_, false, release_comment("2.0.1")), ""},
      {"newer, agreeing, with v prefixes", "v2.0.1",
       key_->sign(package_, false, release_comment("v2.0.1")), ""},
      {"the manifest's version bumped over an older signed package", "99.0.0",
       key_->sign(package_, false, release_comment("2.0.0-74")),
       "the package is signed as version 2.0.0-74, but the manifest lists 99.0.0"},
      {"build metadata differs", "2.0.1+b7", key_->sign(package_, false, release_comment("2.0.1")),
       "the package is signed as version 2.0.1, but the manifest lists 2.0.1+b7"},
      {"signed for another platform", "2.0.1",
       key_->sign(package_, false, "tavrin 2.0.1 linux-otherarch"),
       "the package is signed for linux-otherarch, not " + here},
      {"the running version", "2.0.0-75", key_->sign(package_, false, release_comment("2.0.0-75")),
       "version 2.0.0-75 is not newer than the running 2.0.0-75"},
      {"tampered trusted comment", "99.0.0",
       with_comment(key_->sign(package_, false, release_comment("2.0.0-74")),
                    release_comment("99.0.0")),
       "trusted comment signature verification failed"},
      {"minisign's default comment", "2.0.1",
       key_->sign(package_, false, "timestamp:1748772000\tfile:tavrin\thashed"), form},
      {"no platform", "2.0.1", key_->sign(package_, false, "tavrin 2.0.1"), form},
      {"no product word", "2.0.1", key_->sign(package_, false, "2.0.1 " + here), form},
      {"fields swapped", "2.0.1", key_->sign(package_, false, "tavrin " + here + " 2.0.1"), form},
      {"a field too many", "2.0.1", key_->sign(package_, false, release_comment() + " extra"),
       form},
      {"two blanks", "2.0.1", key_->sign(package_, false, "tavrin  2.0.1 " + here), form},
  };
  auto updater = make(options());
  for (const auto& c : cases) {
    const bool good = c.error.empty();
    write_file(target_, kOld);
    server_.set("/latest.json", {.body = manifest_json(c.listed, server_.url("/pkg"), b64(c.sig))});
    auto found = updater.check();
    ASSERT_TRUE(found) << c.name << ": " << found.error();
    // A version the check does not offer is handed over as a caller could.
    Update update = *found ? **found
                           : Update{.version = c.listed,
                                    .current_version = "2.0.0-75",
                                    .date = std::nullopt,
                                    .body = std::nullopt,
                                    .url = server_.url("/pkg"),
                                    .signature = b64(c.sig)};
    // The server's count runs on through the cases, so each one compares with the value just
    // before its installation. A refused case adds nothing because the trusted comment arrives
    // with the manifest and its global signature can be checked without the package.
    const int hits = server_.hits("/pkg");
    auto installed = updater.download_and_install(update);
    EXPECT_EQ(installed.has_value(), good) << c.name;
    EXPECT_EQ(server_.hits("/pkg"), hits + (good ? 1 : 0)) << c.name;
    if (good) {
      EXPECT_EQ(read_file(target_), package_) << c.name;
      continue;
    }
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error(), c.error) << c.name;
    // These are the very bytes that were signed, handed over without a download, so the refusal
    // rests on the comment and its signature and not on the package contents.
    auto forced = updater.install(Package{update, bytes_of(package_)});
    ASSERT_FALSE(forced) << c.name;
    EXPECT_EQ(forced.error(), c.error) << c.name;
    EXPECT_EQ(read_file(target_), kOld) << c.name;
    EXPECT_EQ(dir_names(dir_.path()), std::vector<std::string>{"tavrin"}) << c.name;
  }
}

TEST_F(UpdaterTest, InstallVerifiesAgainAndReplacesALinkedFileInPlace) {
  // The target is reached through a symbolic link, as from a bin directory.
  fs::create_directory(dir_.path() / "bin");
  fs::create_symlink(target_, dir_.path() / "bin/tavrin");
  auto o = options();
  // The updater resolves the link when it is created and works on the real file from then on.
  // Renaming a new file over the link itself would replace the link and leave the real target old,
  // which the is_symlink check below would reveal.
  o.target = dir_.path() / "bin/tavrin";
  auto updater = make(o);
  EXPECT_EQ(updater.target(), fs::canonical(target_));

  auto found = updater.check();
  ASSERT_TRUE(found && *found);
  auto package = updater.download(**found);
  ASSERT_TRUE(package) << package.error();
  EXPECT_EQ(read_file(target_), kOld);  // downloading writes nothing

  // Works on a copy, so that the untouched package can still be installed afterwards. Being
  // returned by download() does not exempt a package: install() verifies the bytes it is given.
  Package forged = *package;
  forged.bytes.back() ^= 0xff;
  auto refused = updater.install(forged);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "signature verification failed");
  EXPECT_EQ(read_file(target_), kOld);

  ASSERT_TRUE(updater.install(*package));
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "bin/tavrin"));
  EXPECT_EQ(read_file(target_), package_);

  // The parent directory has to exist, since the new file is created beside the target. The error
  // names that directory and not the target.
  auto missing = replace_file_atomically(dir_.path() / "gone/tavrin", bytes_of("x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot install: cannot read " + (dir_.path() / "gone").string() +
                                 ": No such file or directory");
}

// Only a target this user may replace is installed: a directory or a file
// whose mode keeps the user out (as a system location does) is refused
// before anything is downloaded or written, with the meaning first.
TEST_F(UpdaterTest, RefusesATargetThisUserMayNotReplace) {
  const std::string advice = "; update through the system's package manager";
  struct Case {
    const char* name;
    mode_t dir_mode;
    mode_t file_mode;
    std::string error;
  };
  // Replacing a file by rename needs write permission on its directory, not on the file. A
  // read-only file in a writable directory could thus be replaced as far as the system is
  // concerned, but it is refused all the same, with the file named instead of the directory.
  const Case cases[] = {
      {"read-only directory", 0555, 0755,
       "cannot install: " + dir_.path().string() + " is not writable by this user" + advice},
      {"read-only file", 0755, 0444,
       "cannot install: " + target_.string() + " is not writable by this user" + advice},
  };
  // One update serves both cases, because checking does not depend on whether the target can be
  // written.
  auto found = make(options()).check();
  ASSERT_TRUE(found && *found);
  const std::vector<uint8_t> package(package_.begin(), package_.end());
  for (const auto& c : cases) {
    ::chmod(target_.c_str(), c.file_mode);
    ::chmod(dir_.path().c_str(), c.dir_mode);
    auto updater = make(options());
    const int hits = server_.hits("/pkg");
    auto downloaded = updater.download_and_install(**found);
    auto installed = updater.install(Package{**found, package});
    // The lowest level is called directly as well, so the same refusal is expected from the
    // download, from the installation and from the file replacement.
    auto replaced = replace_file_atomically(target_, package);
    ::chmod(dir_.path().c_str(), 0700);
    // By now the directory is writable again. That has to happen before the first ASSERT, because
    // a return from here would otherwise leave TempDir with a directory it cannot empty.
    for (const auto* outcome : {&downloaded, &installed, &replaced}) {
      ASSERT_FALSE(*outcome) << c.name;
      EXPECT_EQ(outcome->error(), c.error) << c.name;
    }
    EXPECT_EQ(server_.hits("/pkg"), hits) << c.name;  // nothing was downloaded
    EXPECT_EQ(read_file(target_), kOld) << c.name;
    EXPECT_EQ(mode_of(target_), c.file_mode) << c.name;
    EXPECT_EQ(dir_names(dir_.path()), std::vector<std::string>{"tavrin"}) << c.name;
  }
}

// A target on a read-only file system is refused as such. Needs a mount
// namespace of its own (a child process makes one where the system allows it).
TEST(UpdaterInstallTarget, ReadOnlyFileSystemIsRefused) {
  TempDir dir;
  int fds[2];
  // The child sends its result through this pipe, since a Google Test failure recorded in the
  // forked process would not reach the parent.
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on each path. Returning would run the rest of the test program
  // a second time and also the TempDir destructor, deleting the directory the parent still uses.
  if (child == 0) {
    ::close(fds[0]);
    const fs::path mount_point = dir.path() / "ro";
    ::mkdir(mount_point.c_str(), 0700);
    // The new namespace is first made private, so that the mounts below do not spread to the rest
    // of the system; they disappear when the child ends. Status 77 tells the parent that the
    // system did not permit this.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0)
      ::_exit(77);
    const fs::path target = mount_point / "tavrin";
    // The old file has to be written now, while the mount is still writable; the remount that
    // follows makes it read-only.
    write_file(target, "old");
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      ::_exit(77);
    auto refused = replace_file_atomically(target, bytes_of("new"));
    // The message and the file's contents afterwards travel as one string, "error|old" in form, so
    // the parent checks both the refusal and the untouched target in one comparison.
    std::string report = refused ? "installed" : refused.error();
    report += "|" + read_file(target);
    (void)!::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // Collects until read returns 0, which happens once no process holds the write end. The parent
  // therefore had to close its own copy first, or this loop would not end.
  std::string report;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // WEXITSTATUS has a meaning only for a process that exited normally, so this is established
  // before the value is looked at.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(report, "cannot install: " + (dir.path() / "ro").string() +
                        " is on a read-only file system; update through the system's package "
                        "manager|old");
}

// ---- the framework service -----------------------------------------------------

TEST_F(UpdaterTest, ServiceChecksAndInstallsFromTheLoopbackServer) {
  auto service = make_updater_service(std::make_unique<Updater>(make(options())));
  platform::fake::FakeApp app;
  ASSERT_EQ(service->name(), "updater");

  // The outer optional tells whether the service knows the operation, and the result inside tells
  // whether it succeeded. The value is JSON text, hence the two dereferences below.
  auto checked = service->handle(app, "check", "{}", "main");
  ASSERT_TRUE(checked && *checked) << (checked ? checked->error() : "not served");
  // Both sides are parsed, so the order of the members and the spacing do not matter. The names
  // differ from those of the struct: current_version goes out as currentVersion.
  EXPECT_EQ(nlohmann::json::parse(**checked),
            nlohmann::json::parse(R"({"version":"2.0.1","currentVersion":"2.0.0-75",
                                      "date":"2025-06-01T10:00:00Z","body":"Faster paste"})"));
  auto installed = service->handle(app, "download_and_install", R"({"version":"2.0.1"})", "main");
  ASSERT_TRUE(installed && *installed) << (installed ? installed->error() : "not served");
  EXPECT_EQ(**installed, "null");
  EXPECT_EQ(read_file(target_), package_);
  EXPECT_EQ(mode_of(target_), 0755u);

  // Nothing is offered again until the next check.
  auto again = service->handle(app, "download_and_install", R"({"version":"2.0.1"})", "main");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->error(), "updater: no update was found by the last check");
}

// A scripted client.
class FakeClient final : public UpdateClient {
 public:
  // Each call to check() removes the first entry, so a test has to queue at least as many results
  // as it makes checks; front() on an empty vector is undefined.
  std::vector<Result<std::optional<Update>>> checks;  // answered in order
  std::vector<std::string> calls;
  std::vector<std::string> installed;

  Result<std::optional<Update>> check() override {
    calls.push_back("check");
    auto r = checks.front();
    checks.erase(checks.begin());
    return r;
  }
  Result<Package> download(const Update& u) override {
    calls.push_back("download " + u.version);
    // The bytes name the version, so the list of installed packages later shows which download was
    // used.
    return Package{u, bytes_of("pkg " + u.version)};
  }
  Status install(const Package& p) override {
    calls.push_back("install " + p.update.version);
    installed.emplace_back(p.bytes.begin(), p.bytes.end());
    return {};
  }
};

TEST(UpdaterService, OperationsNeedTheUpdateOfTheLastCheck) {
  auto client = std::make_unique<FakeClient>();
  // The service takes over the client, so a plain pointer is kept from before the move. It stays
  // valid while the service lives, here until the end of the test.
  FakeClient* fake = client.get();
  Update u;
  u.version = "2.0.1";
  u.current_version = "2.0.0-75";
  u.url = "https://x/p";
  u.signature = "s";
  Update u2 = u;
  u2.version = "2.0.2";
  u2.url = "https://x/p2";
  // The script for the four checks below: version 2.0.1, version 2.0.2, a failure, and success
  // without an update.
  fake->checks = {std::optional<Update>(u), std::optional<Update>(u2), Err("cannot fetch x: down"),
                  std::optional<Update>()};
  auto service = make_updater_service(std::move(client));
  platform::fake::FakeApp app;
  // Flattens the three outcomes of handle() into one string: the marker for an unknown operation,
  // the JSON answer, or the message behind "error: ".
  auto call = [&](std::string_view op, std::string_view args) -> std::string {
    auto out = service->handle(app, op, args, "main");
    if (!out) return "<not served>";
    return *out ? **out : "error: " + out->error();
  };

  EXPECT_EQ(call("install", R"({"version":"2.0.1"})"),
            "error: updater: no update was found by the last check");
  // Compared as exact text: nlohmann::json writes members in alphabetical order, and the missing
  // body and date appear as null instead of being left out.
  EXPECT_EQ(call("check", "{}"),
            R"({"body":null,"currentVersion":"2.0.0-75","date":null,"version":"2.0.1"})");
  EXPECT_EQ(call("install", R"({"version":"2.0.1"})"),
            "error: updater: the update 2.0.1 has not been downloaded");
  EXPECT_EQ(call("download", R"({"version":"2.0.2"})"),
            "error: updater: version 2.0.2 is not the update found by the last check (2.0.1)");
  EXPECT_THAT(call("download", "{}"), StartsWith("error: updater: invalid argument `version` for "
                                                 "command `updater.download`"));
  EXPECT_THAT(call("download", "[1]"), StartsWith("error: updater: "));
  EXPECT_EQ(call("download", R"({"version":"2.0.1"})"), "null");
  // A newer check drops the package of the older update.
  EXPECT_THAT(call("check", "null"), HasSubstr(R"("version":"2.0.2")"));
  EXPECT_EQ(call("install", R"({"version":"2.0.2"})"),
            "error: updater: the update 2.0.2 has not been downloaded");
  // A failed check keeps what the last good one found.
  EXPECT_EQ(call("check", "{}"), "error: updater: cannot fetch x: down");
  EXPECT_EQ(call("download", R"({"version":"2.0.2"})"), "null");
  EXPECT_EQ(call("install", R"({"version":"2.0.2"})"), "null");
  EXPECT_EQ(fake->installed, std::vector<std::string>{"pkg 2.0.2"});
  // Unlike a failed check, a successful one that finds nothing clears the update kept so far, so
  // the next call is refused although 2.0.2 was offered before.
  EXPECT_EQ(call("check", "{}"), "null");
  EXPECT_EQ(call("download_and_install", R"({"version":"2.0.2"})"),
            "error: updater: no update was found by the last check");
  EXPECT_EQ(call("relaunch", "{}"), "<not served>");
  EXPECT_EQ(call("configured", "{}"), "true");
  // The refused calls are absent from this list, which shows that the service turned them down
  // itself without asking the client. The third check is the failing one.
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"check", "download 2.0.1", "check", "check",
                                                   "download 2.0.2", "install 2.0.2", "check"}));
}

// A build's settings: whether an endpoint is configured, and the error every
// other operation answers when they do not make an updater. Plain http is
// accepted only when every endpoint is a loopback http URL.
TEST(UpdaterService, SettingsErrorsAnswerEveryOperation) {
  // A valid key, so that in the first three cases the endpoints alone decide the error.
  const std::string shipped_key = read_file(fs::path(TAVRIN_SOURCE_DIR) / "src/updater.pub");
  struct Case {
    std::vector<std::string> endpoints;
    std::string key;
    const char* configured;
    const char* error;
  };
  // One https endpoint in the list is enough to withdraw the exception for plain http, and the
  // message then names the loopback URL. With no endpoints at all, "configured" answers false;
  // with unusable ones it still answers true, as it reports what is set and not whether it works.
  const Case cases[] = {
      {{}, shipped_key, "false", "updater: no update endpoint is configured"},
      {{"http://127.0.0.1:9/latest.json", "https://updates.example/latest.json"},
       shipped_key,
       "true",
       "updater: invalid update endpoint: not an https URL: http://127.0.0.1:9/latest.json"},
      {{"http://updates.example/latest.json"},
       shipped_key,
       "true",
       "updater: invalid update endpoint: not an https URL: http://updates.example/latest.json"},
      {{"https://updates.example/latest.json"},
       "abc",
       "true",
       "updater: the updater public key is not valid Base64"},
  };
  platform::fake::FakeApp app;
  for (const auto& c : cases) {
    config::UpdaterSettings settings;
    settings.endpoints = c.endpoints;
    settings.public_key = c.key;
    // Creating the service succeeds even with settings that cannot make an updater. The error
    // comes back as the answer to the operations, so the caller need not handle a missing service.
    auto service = make_updater_service(settings, *config::parse_semver("2.0.0-75"));
    EXPECT_EQ(service->name(), "updater");
    auto configured = service->handle(app, "configured", "{}", "main");
    ASSERT_TRUE(configured && *configured) << c.error;
    EXPECT_EQ(**configured, c.configured) << c.error;
    for (const char* op : {"check", "download", "install", "download_and_install"}) {
      auto out = service->handle(app, op, R"({"version":"2.0.1"})", "main");
      ASSERT_TRUE(out && !*out) << op;
      EXPECT_EQ(out->error(), c.error) << op;
    }
    // An unknown operation stays unserved and does not get the settings error, so the caller can
    // still tell the two apart.
    EXPECT_FALSE(service->handle(app, "other", "{}", "main"));
  }
}

// Endpoints that are all loopback http URLs (a test build against a local
// stand-in) make an updater that reads them; `configured` answers at once.
TEST_F(UpdaterTest, LoopbackHttpEndpointsAreAcceptedFromTheSettings) {
  config::UpdaterSettings settings;
  // Both URLs are loopback http, which is what allows them. The second names a different port but
  // is not needed, since the first endpoint answers.
  settings.endpoints = {server_.url("/latest.json"), "http://localhost:9/latest.json"};
  settings.public_key = key_->public_key();
  auto service = make_updater_service(settings, *config::parse_semver("2.0.0-75"));
  platform::fake::FakeApp app;
  platform::DeferredReply unused;
  // The deferred path declines this operation by returning false, and the direct call below
  // supplies the answer.
  EXPECT_FALSE(service->handle_deferred(app, "configured", "{}", "main", unused));
  EXPECT_EQ(service->handle(app, "configured", "{}", "main")->value(), "true");
  auto checked = service->handle(app, "check", "{}", "main");
  ASSERT_TRUE(checked && *checked) << (checked ? checked->error() : "not served");
  EXPECT_EQ(nlohmann::json::parse(**checked)["version"], "2.0.1");
}

}  // namespace
}  // namespace tavrin::updater
