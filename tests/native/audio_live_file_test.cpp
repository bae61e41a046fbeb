/*
 * Tests the live file that a flush fills from a shared sample buffer, and recover_live_wav, which
 * turns such a file into a WAV. The flush tests append floats under the buffer's lock, then wait
 * for the file's size to show a periodic pass, or end the flush and wait on done_rx before reading
 * the bytes. The reader tests instead build their input by hand with live_bytes and write_all, so
 * they do not depend on the flush. Every test works in a TempDir of its own.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "audio/live_file.h"
#include "audio/pcm.h"
#include "audio/recovery.h"
#include "bounded_child.h"

namespace tavrin::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tavrin-live-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  // Tests declare their TempDir first, so it is destroyed last, after the flush handles that use
  // files in it.
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Stream buffer iterators take the raw bytes, with no whitespace skipped. A file that can't be
  // opened reads as empty.
  return {std::istreambuf_iterator<char>(in), {}};
}
void write_all(const fs::path& p, const std::vector<uint8_t>& bytes) {
  // The temporary stream truncates an earlier file and closes at the end of the statement, so the
  // bytes can be read back right after the call.
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}
// Builds a live file in memory: a 12-byte header of magic, little-endian rate and four zero bytes,
// then the samples as little-endian 16-bit values. A rate of 44100 (0xAC44) is stored as 44 AC 00
// 00.
std::vector<uint8_t> live_bytes(uint32_t rate, const std::vector<int16_t>& samples) {
  std::vector<uint8_t> b = {'L',
                            'I',
                            'V',
                            'E',
                            static_cast<uint8_t>(rate),
                            static_cast<uint8_t>(rate >> 8),
                            static_cast<uint8_t>(rate >> 16),
                            static_cast<uint8_t>(rate >> 24),
                            0,
                            0,
                            0,
                            0};
  for (int16_t s : samples) {
    b.push_back(static_cast<uint8_t>(s));
    b.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
  }
  return b;
}
// Reads the little-endian rate field at offset 24 of a WAV header; the input must hold at least 28
// bytes. The top byte is widened to unsigned first, so that shifting it can't reach the sign bit
// of an int.
uint32_t wav_rate(const std::vector<uint8_t>& wav) {
  return wav[24] | wav[25] << 8 | wav[26] << 16 | static_cast<uint32_t>(wav[27]) << 24;
}
mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}
// Waits until the file has `size` bytes, up to a minute.
bool wait_for_size(const fs::path& p, uintmax_t size) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    std::error_code ec;
    // On an error file_size returns the largest uintmax_t, so a file not there yet just means
    // another round. The match is exact: a file that has grown past `size` runs into the deadline.
    if (fs::file_size(p, ec) == size) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

TEST(LiveFile, HeaderSamplesAndFinalFlushAreWrittenPrivately) {
  TempDir dir;
  const auto path = dir.path() / "recording.live";
  auto samples = make_sample_buffer();
  (*samples->lock())->append(std::vector<float>{0.5f, -1.0f});
  auto handle = start_live_flush(path, 48000, samples, 20ms);
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_EQ(mode_of(path), 0600u);
  ASSERT_TRUE(wait_for_size(path, 12 + 4));  // a periodic pass

  (*samples->lock())->append(std::vector<float>{2.0f});
  handle->stop_tx.send(Unit{});
  ASSERT_TRUE(handle->done_rx.recv_for(5s));  // the final flush
  // 48000 is 0xBB80, stored as 80 BB 00 00. Then 0.5 becomes 16383 (FF 3F), -1.0 becomes -32767
  // (01 80), and 2.0 is clamped to 32767 (FF 7F).
  EXPECT_EQ(read_all(path), (std::vector<uint8_t>{0x4C, 0x49, 0x56, 0x45, 0x80, 0xBB, 0, 0, 0, 0, 0,
                                                  0, 0xFF, 0x3F, 0x01, 0x80, 0xFF, 0x7F}));
}

TEST(LiveFile, FinalFlushAlsoRunsWhenTheStopSenderIsGone) {
  TempDir dir;
  const auto path = dir.path() / "recording.live";
  auto samples = make_sample_buffer();
  (*samples->lock())->append(std::vector<float>{0.25f});
  // With a period of an hour, done_rx can't answer within 5 s by waiting out the period;
  // destroying the sender has to end the flush.
  auto handle = start_live_flush(path, 16000, samples, 1h);
  ASSERT_TRUE(handle);
  { Sender<Unit> gone = std::move(handle->stop_tx); }
  ASSERT_TRUE(handle->done_rx.recv_for(5s));
  EXPECT_EQ(read_all(path).size(), 14u);
}

// A file at the path may be an earlier recording's only copy.
TEST(LiveFile, AnOldFileIsNeverTruncatedAndLinksAreNotFollowed) {
  TempDir dir;
  const auto path = dir.path() / "recording.live";
  write_all(path, std::vector<uint8_t>(100, 7));
  auto kept = start_live_flush(path, 48000, make_sample_buffer(), 1h);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), "live flush open: File exists");
  EXPECT_EQ(read_all(path), std::vector<uint8_t>(100, 7));

  const auto target = dir.path() / "elsewhere";
  write_all(target, {1, 2, 3});
  const auto link = dir.path() / "link.live";
  fs::create_symlink(target, link);
  // The link itself counts as the existing file, so the error is the same as above and its target
  // keeps its three bytes.
  auto refused = start_live_flush(link, 48000, make_sample_buffer(), 1h);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "live flush open: File exists");
  EXPECT_EQ(read_all(target), (std::vector<uint8_t>{1, 2, 3}));

  // The flush does not make missing parent directories.
  auto missing = start_live_flush(dir.path() / "no" / "dir.live", 48000, make_sample_buffer(), 1h);
  EXPECT_EQ(missing.error(), "live flush open: No such file or directory");
}

TEST(LiveFile, PrivateDirectoriesAreCreatedWithTheirParents) {
  TempDir dir;
  const auto pending = dir.path() / "data" / "pending";
  ASSERT_TRUE(create_private_dirs(pending));
  // The parent made on the way must be as private as the last directory.
  EXPECT_EQ(mode_of(dir.path() / "data"), 0700u);
  EXPECT_EQ(mode_of(pending), 0700u);
  EXPECT_TRUE(create_private_dirs(pending));  // already there
}

// Writes refused for the file size limit, counted by the SIGXFSZ handler.
std::atomic<int> g_refused_writes{0};
void count_refused_write(int) { g_refused_writes.fetch_add(1); }

// A write that the file system refuses part-way (here: the file size limit)
// leaves silence, but every later sample still lands at its own position.
TEST(LiveFile, SamplesAfterAFailedPassKeepTheirPositions) {
  TempDir dir;
  const auto path = dir.path() / "recording.live";
  struct sigaction count = {};
  // The default action of SIGXFSZ ends the process. With a handler in place the write fails with
  // an error instead, which the flush can survive.
  count.sa_handler = count_refused_write;
  struct sigaction previous = {};
  ASSERT_EQ(::sigaction(SIGXFSZ, &count, &previous), 0);
  g_refused_writes = 0;
  rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);

  auto samples = make_sample_buffer();
  auto handle = start_live_flush(path, 16000, samples, 30ms);
  ASSERT_TRUE(handle);
  std::vector<float> first(150, 0.5f), second(50, -0.25f);

  rlimit small = old;
  // The 150 samples need 312 bytes, so the pass is cut at 212. Only the soft limit is lowered,
  // since an unprivileged process could not raise the hard one again.
  small.rlim_cur = 12 + 200;  // the header and 100 samples
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  (*samples->lock())->append(first);
  const bool cut_short = wait_for_size(path, 212);
  // The pass is over once the write past the limit was refused.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (g_refused_writes == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  // The limit and then the handler are put back before cut_short is asserted, so a failure there
  // does not leave either to later tests. In the other order, a write refused in between would
  // kill the process.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &previous, nullptr), 0);
  ASSERT_TRUE(cut_short);
  ASSERT_EQ(g_refused_writes, 1);

  (*samples->lock())->append(second);
  handle->stop_tx.send(Unit{});
  ASSERT_TRUE(handle->done_rx.recv_for(5s));
  const auto bytes = read_all(path);
  // The second batch belongs at 12 + 2 * 150 = 312, so bytes 212 to 311 stand for the 50 lost
  // samples.
  ASSERT_EQ(bytes.size(), 12u + 2 * 200);

  auto wav = recover_live_wav(path);
  ASSERT_TRUE(wav);
  // Sample i of the 16-bit mono data after the 44-byte header: at(150) reads bytes 344 and 345.
  auto at = [&](size_t i) {
    return static_cast<int16_t>((*wav)[44 + 2 * i] | (*wav)[45 + 2 * i] << 8);
  };
  EXPECT_EQ(at(0), to_pcm16(0.5f));
  EXPECT_EQ(at(99), to_pcm16(0.5f));
  EXPECT_EQ(at(149), 0);                 // lost: silence in its place
  EXPECT_EQ(at(150), to_pcm16(-0.25f));  // not shifted to 100
  EXPECT_EQ(at(199), to_pcm16(-0.25f));
}

TEST(LiveFileReader, RestoresTheSamplesAtTheClampedRate) {
  TempDir dir;
  const auto path = dir.path() / "recording.live";
  // Both ends of the range, 8000 and 192000, are kept as they are; rates outside it move to the
  // nearer end.
  const struct {
    uint32_t rate_in_file;
    uint32_t rate;
  } rates[] = {{0, 8000},      {7999, 8000},     {8000, 8000},
               {48000, 48000}, {192000, 192000}, {384000, 192000}};
  for (const auto& r : rates) {
    write_all(path, live_bytes(r.rate_in_file, {}));
    auto wav = recover_live_wav(path);
    ASSERT_TRUE(wav) << wav.error();
    EXPECT_EQ(wav->size(), 44u);
    EXPECT_EQ(wav_rate(*wav), r.rate) << r.rate_in_file;
  }

  auto bytes = live_bytes(44100, {-32767, 0, 12345, 32767});
  bytes.push_back(0x55);  // a torn last write
  write_all(path, bytes);
  auto wav = recover_live_wav(path);
  ASSERT_TRUE(wav);
  ASSERT_EQ(wav->size(), 44u + 8);
  EXPECT_EQ(std::vector<uint8_t>(wav->begin() + 44, wav->end()),
            std::vector<uint8_t>(bytes.begin() + 12, bytes.end() - 1));  // unchanged
}

TEST(LiveFileReader, RefusesWhatIsNotALiveFile) {
  TempDir dir;
  const auto path = dir.path() / "recording.live";
  // A valid header short of one byte: its magic is right, so only the size can be the reason for
  // the refusal.
  auto eleven = live_bytes(48000, {});
  eleven.pop_back();
  const struct {
    std::vector<uint8_t> bytes;
    std::string error;
  } cases[] = {
      {{}, "live file too small (0 B)"},
      {eleven, "live file too small (11 B)"},
      {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 0, 0, 0, 0, 1, 2}, "invalid live file magic"},
      {{'l', 'i', 'v', 'e', 0, 0, 0, 0, 0, 0, 0, 0}, "invalid live file magic"},
  };
  for (const auto& c : cases) {
    write_all(path, c.bytes);
    EXPECT_EQ(recover_live_wav(path).error(), c.error);
  }
  EXPECT_EQ(recover_live_wav(dir.path() / "absent").error(),
            "read live file: No such file or directory");
  // The link leads to the last case's file, whose magic is wrong, yet the error names the link:
  // that check comes before the content counts.
  fs::create_symlink(path, dir.path() / "link");
  EXPECT_EQ(recover_live_wav(dir.path() / "link").error(), "read live file: is a symbolic link");
}

TEST(LiveFileReader, AFileBeyondWhatAWavHoldsIsRefusedUnread) {
  TempDir dir;
  const auto path = dir.path() / "recording.live";
  write_all(path, live_bytes(48000, {}));
  fs::resize_file(path, kMaxLiveFileBytes + 1);  // sparse
  // The child's memory and time limits keep a reader that loads the 4 GiB file from exhausting the
  // test process.
  const auto answer = testing_child::run_bounded(
      [&] {
        const auto recovered = recover_live_wav(path);
        return recovered ? std::string("recovered") : recovered.error();
      },
      std::chrono::seconds(60), /*max_rss_mib=*/256);
  // Less the 12-byte header, 4294967258 bytes of samples remain. With the 36 header bytes that a
  // WAV's 32-bit RIFF size also counts, that gives 4294967294, the largest even value that fits.
  EXPECT_EQ(answer, "read live file: larger than 4294967270 bytes");
}

}  // namespace
}  // namespace tavrin::audio
