// The page's held recordings at every quit: the tray's Quit keeps what the
// disk takes and asks the page about the rest, its answer and every exit
// request try the disk once more and log what is lost, the end of the page's
// process tries it too, and the quit's tries are bounded. A running
// recording whose live file lacks samples is stopped into its stopped file
// at an exit, and a piece the disk cut short is queued marked incomplete.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/stopped.h"
#include "audio/wav.h"
#include "commands/commands.h"
#include "pending/pending.h"
#include "platform/fake/fake_audio_input.h"
#include "platform/fake/fake_clock.h"
#include "records_fixture.h"
#include "shell/held.h"
#include "shell/rescue.h"
#include "shell/windows.h"

namespace tavrin::testing_records {
namespace {

using platform::RunEvent;

// `seconds` of 16 kHz mono silence as a canonical WAV, every sample `fill`.
std::vector<uint8_t> wav_of(double seconds, uint8_t fill) {
  std::vector<uint8_t> pcm(static_cast<size_t>(seconds * 16000) * 2, fill);
  return audio::wav_from_pcm16(pcm, 16000).value();
}

class HeldTest : public RecordsTest {
 protected:
  // The queue's WAVs, oldest first.
  std::vector<std::vector<uint8_t>> queued() {
    std::vector<std::vector<uint8_t>> out;
    auto items = pending::list(env());
    if (!items) return out;
    for (const auto& m : *items) out.push_back(pending::load_wav(env(), m.id).value());
    return out;
  }
  // Every write refused as a full disk refuses it, or none.
  void disk_full(bool full) {
    if (!full) {
      faults_->before = nullptr;
      return;
    }
    faults_->before = [](files::Step s, const fs::path&) -> std::optional<files::Error> {
      if (s == files::Step::kWrite) return files::Error{ENOSPC, "No space left on device"};
      return std::nullopt;
    };
  }
  std::vector<platform::fake::EmittedEvent> confirms() {
    std::vector<platform::fake::EmittedEvent> out;
    for (auto& e : fx_.app.events())
      if (e.event == "quit-confirm") out.push_back(e);
    return out;
  }
  template <typename F>
  std::string logged(F&& f) {
    ::testing::internal::CaptureStderr();
    f();
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(HeldTest, ACopyIsTakenOnlyUnderAPageId) {
  const struct {
    std::string id;
    size_t bytes;
    const char* error;  // none: taken
  } cases[] = {
      {"memory-1700000000000-1", 44, nullptr},
      {"memory-1700000000000-1", 100, nullptr},  // again: replaces
      {"", 44, "invalid held id ''"},
      {"memory-", 44, "invalid held id 'memory-'"},
      {"1700000000000-000000001", 44, "invalid held id '1700000000000-000000001'"},
      {"memory-../../x", 44, "invalid held id 'memory-../../x'"},
      {"memory-\n1", 44, "invalid held id 'memory-\\n1'"},
      {"memory-" + std::string(94, '1'), 44, "invalid held id 'memory-1111"},
  };
  for (const auto& c : cases) {
    auto got = commands::pending_hold(ctx(), c.id, std::vector<uint8_t>(c.bytes), "clean");
    if (c.error == nullptr) {
      EXPECT_EQ(got.value(), "null") << c.id;
    } else {
      ASSERT_FALSE(got) << c.id;
      EXPECT_EQ(got.error().rfind(c.error, 0), 0u) << got.error();
    }
  }
  ASSERT_EQ(held::count(ctx()), 1u);
  EXPECT_EQ(lock_or_die(fx_.state->held)->front().wav.size(), 100u);
  EXPECT_EQ(commands::pending_unhold(ctx(), "memory-unknown").value(), "null");
  EXPECT_EQ(commands::pending_unhold(ctx(), "memory-1700000000000-1").value(), "null");
  EXPECT_EQ(held::count(ctx()), 0u);
}

TEST_F(HeldTest, TheTrayQuitKeepsWhatTheDiskTakesAndAsksAboutTheRest) {
  const auto first = wav_of(1, 1), second = wav_of(2, 2);
  ASSERT_TRUE(held::hold(ctx(), "memory-1-1", "clean", first));
  ASSERT_TRUE(held::hold(ctx(), "memory-1-2", "business", second));
  // Room for the first only: its WAV and its record.
  auto writes = std::make_shared<int>(0);
  faults_->before = [writes](files::Step s, const fs::path&) -> std::optional<files::Error> {
    if (s == files::Step::kWrite && ++*writes > 2)
      return files::Error{ENOSPC, "No space left on device"};
    return std::nullopt;
  };
  const std::string log = logged([&] { windows::quit_app(ctx()); });
  EXPECT_FALSE(fx_.app.exit_status) << "the page asks first";
  const auto asked = confirms();
  ASSERT_EQ(asked.size(), 1u) << log;
  EXPECT_EQ(asked[0].target, "main");
  const auto items = pending::list(env()).value();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(asked[0].payload, R"({"lost":1,"kept":{"memory-1-1":")" + items[0].id + R"("}})");
  EXPECT_EQ(queued(), std::vector<std::vector<uint8_t>>{first});
  EXPECT_NE(log.find("[lifecycle] quit waits: 1 held recording(s) not kept on disk\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(held::count(ctx()), 1u);

  // "Quit anyway" with the disk still full: the loss is logged, the exit goes on.
  disk_full(true);
  const std::string anyway =
      logged([&] { EXPECT_EQ(commands::quit_anyway(ctx()).value(), "null"); });
  EXPECT_EQ(fx_.app.exit_status, 0);
  EXPECT_NE(anyway.find("[lifecycle] recording memory-1-2 (2.0 s) not kept: write wav: No space "
                        "left on device\n"),
            std::string::npos)
      << anyway;
}

TEST_F(HeldTest, ATrayQuitWhoseRecordingsTheDiskTakesEndsWithoutAsking) {
  const auto wav = wav_of(1, 3);
  ASSERT_TRUE(held::hold(ctx(), "memory-1-1", "clean", wav));
  windows::quit_app(ctx());
  EXPECT_EQ(fx_.app.exit_status, 0);
  EXPECT_TRUE(confirms().empty());
  EXPECT_EQ(queued(), std::vector<std::vector<uint8_t>>{wav});
  EXPECT_EQ(held::count(ctx()), 0u);
}

// Ctrl+Q and the signals (an exit request), and the end of the page's
// process: the disk is tried once more, without a question.
TEST_F(HeldTest, AnExitRequestAndAnEndedPageTryTheDiskOnceMore) {
  const struct {
    const char* what;
    RunEvent::Kind kind;
    bool full;
  } cases[] = {
      {"exit, space freed", RunEvent::Kind::kExitRequested, false},
      {"exit, disk full", RunEvent::Kind::kExitRequested, true},
      {"page ended, space freed", RunEvent::Kind::kPageEnded, false},
      {"page ended, disk full", RunEvent::Kind::kPageEnded, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data_);
    lock_or_die(fx_.state->held)->clear();
    const auto wav = wav_of(1.5, 4);
    ASSERT_TRUE(held::hold(ctx(), "memory-9-1", "clean", wav));
    disk_full(c.full);
    RunEvent event(c.kind, "main", true);
    const std::string log = logged([&] { windows::on_run_event(ctx(), event); });
    disk_full(false);
    EXPECT_FALSE(event.close_prevented());
    EXPECT_TRUE(confirms().empty());
    if (c.full) {
      EXPECT_EQ(log,
                "[lifecycle] recording memory-9-1 (1.5 s) not kept: write wav: No space left on "
                "device\n");
      EXPECT_TRUE(queued().empty());
      EXPECT_EQ(held::count(ctx()), 1u) << "tried again at the next quit";
    } else {
      EXPECT_EQ(queued(), std::vector<std::vector<uint8_t>>{wav});
      EXPECT_EQ(held::count(ctx()), 0u);
    }
  }
}

TEST_F(HeldTest, TheQuitsTriesEndWithinTheirBudget) {
  auto clock = std::make_shared<platform::fake::FakeClock>();
  fx_.clock = clock;
  for (const char* id : {"memory-1-1", "memory-1-2", "memory-1-3"})
    ASSERT_TRUE(held::hold(ctx(), id, "clean", wav_of(1, 5)));
  // A disk that takes a second for each write: two for each recording.
  faults_->before = [clock](files::Step s, const fs::path&) -> std::optional<files::Error> {
    if (s == files::Step::kWrite) clock->advance(std::chrono::seconds(1));
    return std::nullopt;
  };
  const std::string log = logged([&] {
    RunEvent exit(RunEvent::Kind::kExitRequested, "", true);
    windows::on_run_event(ctx(), exit);
  });
  EXPECT_EQ(queued().size(), 2u) << log;
  EXPECT_NE(log.find("[lifecycle] recording memory-1-3 (1.0 s) not kept: not tried: the quit's "
                     "time was up\n"),
            std::string::npos)
      << log;
}

TEST_F(HeldTest, APieceTheDiskCutShortIsQueuedMarkedIncomplete) {
  const std::string header = {'L', 'I', 'V', 'E', char(0x80), char(0x3E), 0, 0, 0, 0, 0, 0};
  write(data_ / "pending" / "stopped-1700000000100-000000000.piece.live",
        header + std::string(20'000, '\x01'));
  write(data_ / "pending" / "stopped-1700000000110-000000000.live",
        header + std::string(20'000, '\x02'));
  ASSERT_TRUE(rescue::recover_at_start(ctx()));
  const auto items = pending::list(env()).value();
  for (const auto& item : items) {
    const uint8_t first = pending::load_wav(env(), item.id)->at(44);
    SCOPED_TRACE(first == 1 ? "the piece" : "the whole one");
    EXPECT_EQ(item.failed_stage,
              first == 1 ? std::optional<std::string>("incomplete") : std::nullopt);
    EXPECT_EQ(
        pending::to_answer_json(item).find(R"("failed_stage":"incomplete")") != std::string::npos,
        first == 1);
  }
  EXPECT_EQ(items.size(), 2u);
}

// A recording running at an exit whose live file the disk left short: it is
// stopped, and its stopped file gets every sample now that the disk takes
// them; where the live file holds them all it is left as it is.
TEST(HeldQuit, ARunningRecordingWhoseLiveFileFellShortIsKeptWholeByItsStop) {
  static fakes::FakeContext fx;  // held by the recording's ticker thread
  for (const bool short_file : {true, false}) {
    SCOPED_TRACE(short_file ? "short live file" : "whole live file");
    char tmpl[] = "/tmp/tavrin-held-quit-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    fx.app.data_dir = dir / "data";
    auto refuse = std::make_shared<std::atomic<bool>>(false);
    auto faults = std::make_shared<files::Faults>();
    faults->before = [refuse](files::Step s, const fs::path& p) -> std::optional<files::Error> {
      if (*refuse && s == files::Step::kWrite && p.filename() == "recording.live")
        return files::Error{ENOSPC, "No space left on device"};
      return std::nullopt;
    };
    fx.faults = faults;
    auto state = std::make_shared<AppState>();
    auto input = std::make_shared<platform::fake::FakeAudioInput>();
    fx.state = state;
    fx.audio = input;
    ASSERT_EQ(commands::start_recording(fx.context(), false).value(), "null");
    const fs::path pending = dir / "data" / "pending";
    *refuse = short_file;
    ASSERT_TRUE(input->deliver(std::vector<float>(3 * 48000, 0.25f)));
    if (!short_file) {
      // The flush thread catches up with the samples.
      for (int i = 0; i < 100 && fs::file_size(pending / "recording.live") < 12 + 6 * 48000; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    *refuse = false;  // space freed before the signal

    RunEvent exit(RunEvent::Kind::kExitRequested, "", true);
    windows::on_run_event(fx.context(), exit);
    const auto stopped = audio::stopped_files(pending);
    if (short_file) {
      EXPECT_FALSE(state->recorder.lock().value()->is_recording());
      ASSERT_EQ(stopped.size(), 1u);
      EXPECT_EQ(fs::file_size(stopped[0]), 12u + 2 * 3 * 48000);
      EXPECT_FALSE(fs::exists(pending / "recording.live"));
    } else {
      EXPECT_TRUE(state->recorder.lock().value()->is_recording());
      EXPECT_TRUE(stopped.empty());
      EXPECT_TRUE(fs::exists(pending / "recording.live"));
      auto recorder = state->recorder.lock().value();
      recorder->drop_audio();
      (void)recorder->stop();
    }
    EXPECT_TRUE(input->wait_all_closed(std::chrono::seconds(5)));
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace tavrin::testing_records
