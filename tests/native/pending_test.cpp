/*
 * Runs the queue of pending recordings against real files, through both the pending functions and
 * the commands that wrap them. A recording is a pair of files under one id, id.wav for the bytes
 * and id.json for the record, and the tests compare directory contents and exact text after each
 * call. The fixture's clock is set by hand, so ids are predictable, and its fault hook makes a
 * chosen file step fail. Together the cases hold the queue to its promise that a failed or
 * interrupted call leaves no half-made recording and does not harm a stored one.
 */
#include "pending/pending.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "audio/live_file.h"
#include "bounded_child.h"
#include "commands/commands.h"
#include "records_fixture.h"

namespace tavrin {
namespace {

using pending::PendingMeta;
using testing_records::RecordsTest;
namespace fs = std::filesystem;

// Starts like a WAV but is too short to hold a header, so records made from it have a null
// duration. The 0 and 255 show that the bytes pass through as binary, not as text.
const std::vector<uint8_t> kWav = {'R', 'I', 'F', 'F', 0, 1, 2, 255};

class PendingTest : public RecordsTest {
 protected:
  // Only builds the path. The directory comes into being with the first write, save or list, and
  // one test relies on it not existing until then.
  fs::path dir() const { return data_ / "pending"; }
  // A failed save is reported here without ending the test, and the caller goes on with an empty
  // id. The error is read only when the expectation fails.
  std::string save(const std::vector<uint8_t>& wav = kWav, std::string_view style = "clean") {
    auto id = pending::save(env(), wav, style);
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  }
  // Keeps the order of the list, so a comparison with the result checks the sorting as well as the
  // membership.
  std::vector<std::string> listed_ids() {
    auto r = pending::list(env());
    EXPECT_TRUE(r) << r.error();
    std::vector<std::string> ids;
    for (const auto& m : *r) ids.push_back(m.id);
    return ids;
  }
};

TEST_F(PendingTest, IdsAreMillisecondsAndNineDigitNanoseconds) {
  // The first part is milliseconds since the epoch, the second the nanoseconds within the current
  // second, padded with zeros to nine digits. The two overlap: 999 ms into a second appears in
  // both parts.
  EXPECT_EQ(pending::make_id(1'700'000'000'000, 0), "1700000000000-000000000");
  EXPECT_EQ(pending::make_id(1'700'000'000'000, 1'000), "1700000000000-000001000");
  EXPECT_EQ(pending::make_id(1'700'000'000'999, 999'999'999), "1700000000999-999999999");

  // One microsecond past a whole second leaves the millisecond part unchanged and gives 1000
  // nanoseconds, written 000001000.
  clock_->time = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000) +
                                                       std::chrono::microseconds(1));
  EXPECT_EQ(save(), "1700000000000-000001000");
  // A clock set before 1970 counts as the epoch itself, both in the id and in created_at, so no
  // minus sign can get into a file name.
  clock_->time = std::chrono::system_clock::time_point(std::chrono::seconds(-1));
  EXPECT_EQ(save(), "0-000000000");
  EXPECT_NE(read(dir() / "0-000000000.json").find("\"created_at\": 0,"), std::string::npos);
}

TEST_F(PendingTest, SaveWritesTheBytesAndTheRecordInFileForm) {
  // The Cyrillic text must reach the record as plain UTF-8, while the quotes must be escaped.
  const auto id = save(kWav, "поэт \"x\"");
  ASSERT_EQ(id, "1700000000123-123456789");
  EXPECT_EQ(read(dir() / (id + ".wav")), std::string(kWav.begin(), kWav.end()));
  // Compares the whole text, which fixes the key order, the two-space indent and the missing final
  // newline. Optional fields such as failed_stage do not appear until they are set, whereas the
  // others are written as null.
  EXPECT_EQ(read(dir() / (id + ".json")),
            "{\n"
            "  \"id\": \"1700000000123-123456789\",\n"
            "  \"style\": \"поэт \\\"x\\\"\",\n"
            "  \"created_at\": 1700000000123,\n"
            "  \"retry_count\": 0,\n"
            "  \"last_tried_at\": null,\n"
            "  \"last_error\": null,\n"
            "  \"wav_bytes\": 8,\n"
            "  \"status\": \"pending\",\n"
            "  \"duration_seconds\": null,\n"
            "  \"target_window\": null\n"
            "}");
  // Recordings and their records are private to the user: the directory and both files give no
  // rights to group or others.
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(dir() / (id + ".wav")), 0600u);
  EXPECT_EQ(mode_of(dir() / (id + ".json")), 0600u);
  EXPECT_EQ(names_in(dir()), (std::vector<std::string>{id + ".json", id + ".wav"}));

  // An empty recording is accepted as well. The clock has not moved, so it gets the next free id
  // instead of replacing the first.
  const auto empty = save({});
  EXPECT_EQ(read(dir() / (empty + ".wav")), "");
  EXPECT_NE(read(dir() / (empty + ".json")).find("\"wav_bytes\": 0,"), std::string::npos);
}

TEST_F(PendingTest, SaveNeverOverwritesAnEarlierRecording) {
  // The clock stands still: each save takes the next free nanosecond.
  write(dir() / "1700000000123-123456790.wav", "older recording");
  // Either file alone is enough to claim an id. With 790 taken by a WAV and 791 by a record, the
  // second save has to go from 789 straight to 792.
  write(dir() / "1700000000123-123456791.json", "older record");
  EXPECT_EQ(save(), "1700000000123-123456789");
  EXPECT_EQ(save(), "1700000000123-123456792");
  EXPECT_EQ(read(dir() / "1700000000123-123456790.wav"), "older recording");
  EXPECT_EQ(read(dir() / "1700000000123-123456791.json"), "older record");

  clock_->set_millis(5'999, 999'999);  // a nanosecond later is the next millisecond
  EXPECT_EQ(save(), "5999-999999999");
  // 5999 ms with 999999999 ns, plus one nanosecond, carries into both parts: 6000 ms and
  // 000000000.
  EXPECT_EQ(save(), "6000-000000000");
}

TEST_F(PendingTest, SaveFailuresCarryTheirLabels) {
  // These are the steps that put the WAV in place. It goes in by a link and the record by a
  // rename, so the failing step also decides which label the error gets.
  for (auto step :
       {files::Step::kOpen, files::Step::kWrite, files::Step::kSync, files::Step::kLink}) {
    fail_at(step);
    EXPECT_EQ(pending::save(env(), kWav, "clean").error(), "write wav: Input/output error");
    EXPECT_TRUE(names_in(dir()).empty());  // no partial or temporary file stays
  }
  // The WAV's own write does not use the rename step, so it is already in place when this fails,
  // and save has to remove it again.
  fail_at(files::Step::kRename);  // the record cannot be put in place
  EXPECT_EQ(pending::save(env(), kWav, "clean").error(), "write meta: Input/output error");
  EXPECT_TRUE(names_in(dir()).empty());  // nor does the WAV without its record
  faults_->before = nullptr;

  fakes::FakeContext bare;
  EXPECT_EQ(pending::save(bare.records(), kWav, "clean").error(),
            "app_data_dir unavailable: the application data directory is unknown");
  // A regular file where the directory should be makes the directory's creation fail with the
  // system's own message. Listing creates the directory too, so it gives the same error as saving.
  fs::remove_all(dir());
  write(dir(), "a file in the way");
  EXPECT_EQ(pending::save(env(), kWav, "clean").error(), "create pending dir: Not a directory");
  EXPECT_EQ(commands::pending_list(ctx()).error(), "create pending dir: Not a directory");
}

TEST_F(PendingTest, ListReadsRecordsByTheRulesAndSkipsTheRest) {
  // Accepted are the object form, the array form with fields in order, a null status, unknown keys
  // and trailing space. Refused are a missing, negative, fractional or repeated field, a null
  // wav_bytes, text after the object, bad UTF-8 and a retry_count of 4294967296, one more than 32
  // bits hold. The array in i.json has fourteen items, one more than the thirteen fields named in
  // these tests. The name counts as well: upper-case JSON, a bare .json and a leftover temporary
  // are passed over.
  const struct {
    const char* name;
    const char* content;
    bool listed;
  } files_[] = {
      {"a.json", R"({"id":"a","style":"s","created_at":5,"retry_count":1})", true},
      {"b.json", R"(["b","s",3,0])", true},
      {"c.json",
       R"({"id":"c","style":"s","created_at":4,"retry_count":0,"status":null,)"
       R"("wav_bytes":77,"unknown":{"x":1}} )",
       true},
      {"notes.JSON", R"({"id":"up","style":"s","created_at":1,"retry_count":0})", false},
      {"recording.live", "LIVE....", false},
      {"d.json", R"({"id":"d","style":"s","created_at":1})", false},
      {"e.json", R"({"id":"e","style":"s","created_at":1,"retry_count":-1})", false},
      {"f.json", R"({"id":"f","style":"s","created_at":1,"retry_count":0,"wav_bytes":null})",
       false},
      {"g.json", R"({"id":"g","style":"s","created_at":1.0,"retry_count":0})", false},
      {"h.json", R"({"id":"h","id":"h","style":"s","created_at":1,"retry_count":0})", false},
      {"i.json", R"(["i","s",1,0,null,null,0,null,null,null,null,null,null,null])", false},
      {"j.json", R"({"id":"j","style":"s","created_at":1,"retry_count":0} x)", false},
      {"k.json", "this is not JSON", false},
      {"l.json", "{\"id\":\"l\xFF\",\"style\":\"s\",\"created_at\":1,\"retry_count\":0}", false},
      {"m.json", "", false},
      {"n.json", R"({"id":"n","style":"s","created_at":1,"retry_count":4294967296})", false},
      {".json", R"({"id":"dot","style":"s","created_at":1,"retry_count":0})", false},
      {".x.json.tmp-abc123", R"({"id":"tmp","style":"s","created_at":1,"retry_count":0})", false},
  };
  for (const auto& f : files_) write(dir() / f.name, f.content);
  fs::create_directories(dir() / "z.json");  // a directory with the extension
  // Has no header to read, yet is long enough for an estimate: 1234 less 44 header bytes is 1190,
  // and 1190 / 96000 gives the 0.0123958... seconds expected below.
  write(dir() / "a.wav", std::string(1234, 'x'));
  write(dir() / "c.wav", "");

  auto list = pending::list(env());
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& m : *list) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "a"}));  // by created_at
  EXPECT_EQ((*list)[0].wav_bytes, 0u);                        // no b.wav
  EXPECT_EQ((*list)[1].wav_bytes, 0u);                        // c.wav is empty, not 77
  EXPECT_EQ((*list)[2].wav_bytes, 1234u);
  // The size is corrected only in the answer, so the stale 77 is still in the file.
  EXPECT_EQ(read(dir() / "c.json").find("77") != std::string::npos, true);  // not rewritten

  // The command answers with compact JSON in the same key order as the file. The null durations
  // belong to b, which has no WAV, and to c, whose WAV is empty.
  EXPECT_EQ(commands::pending_list(ctx()),
            R"([{"id":"b","style":"s","created_at":3,"retry_count":0,"last_tried_at":null,)"
            R"("last_error":null,"wav_bytes":0,"status":null,"duration_seconds":null,)"
            R"("target_window":null},)"
            R"({"id":"c","style":"s","created_at":4,"retry_count":0,"last_tried_at":null,)"
            R"("last_error":null,"wav_bytes":0,"status":null,"duration_seconds":null,)"
            R"("target_window":null},)"
            R"({"id":"a","style":"s","created_at":5,"retry_count":1,"last_tried_at":null,)"
            R"("last_error":null,"wav_bytes":1234,"status":null,)"
            R"("duration_seconds":0.012395833333333333,"target_window":null}])");
}

// A WAV's length as its header gives it: its data over the byte rate.
std::vector<uint8_t> wav_of(uint32_t rate, uint16_t channels, uint32_t data_bytes) {
  // A 44-byte header followed by silence. Only the header fields matter to the tests.
  std::vector<uint8_t> w(44 + data_bytes, 0);
  const auto put = [&](size_t at, uint32_t v, int n) {
    // WAV numbers are little-endian, lowest byte first: 16000 is 0x3E80 and becomes 80 3E 00 00.
    for (int i = 0; i < n; ++i) w[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  std::memcpy(w.data(), "RIFF", 4);
  // The RIFF size leaves out its own eight leading bytes, so it is 44 + data - 8.
  put(4, 36 + data_bytes, 4);
  std::memcpy(w.data() + 8, "WAVEfmt ", 8);
  put(16, 16, 4);
  put(20, 1, 2);
  put(22, channels, 2);
  put(24, rate, 4);
  // Bytes per second with two bytes a sample: 32000 for 16 kHz mono and 176400 for 44.1 kHz
  // stereo. The expected lengths below are the data size divided by this.
  put(28, rate * channels * 2, 4);
  put(32, channels * 2, 2);
  put(34, 16, 2);
  std::memcpy(w.data() + 36, "data", 4);
  put(40, data_bytes, 4);
  return w;
}

TEST_F(PendingTest, EveryQueuedRecordingHasItsLength) {
  // Staged: the record holds the length of the recording.
  const auto id = save(wav_of(16000, 1, 3 * 32000));
  auto staged = pending::list(env());
  ASSERT_TRUE(staged);
  ASSERT_EQ(staged->size(), 1u);
  // 96000 data bytes at 32000 a second.
  EXPECT_EQ(staged->at(0).duration_seconds, 3.0);
  // Looks into the file itself, because the list could also have worked the length out from the
  // WAV.
  EXPECT_NE(read(dir() / (id + ".json")).find("\"duration_seconds\": 3.0"), std::string::npos);

  // Stored earlier without it: listed with the length of its WAV file, the
  // record itself left as it is.
  const auto stereo = wav_of(44100, 2, 44100 * 4 * 2);
  write(dir() / "old.json", R"({"id":"old","style":"s","created_at":1,"retry_count":0,)"
                            R"("duration_seconds":null})");
  write(dir() / "old.wav", std::string(stereo.begin(), stereo.end()));
  auto listed = pending::list(env());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // Its created_at of 1 sorts it ahead of the recording saved above.
  EXPECT_EQ(listed->at(0).id, "old");
  // 352800 data bytes over the header's 176400 a second. The estimate of 96000 bytes a second,
  // used where no header is readable, would have given 3.675, so this shows that the header
  // decides.
  EXPECT_EQ(listed->at(0).duration_seconds, 2.0);
  EXPECT_NE(read(dir() / "old.json").find("null"), std::string::npos);
}

TEST_F(PendingTest, ListNeverReadsAWav) {
  write(dir() / "a.json", R"({"id":"a","style":"s","created_at":5,"retry_count":1})");
  fs::create_directories(dir());
  // Reading a FIFO without a writer would block for ever; examining it does not.
  ASSERT_EQ(::mkfifo((dir() / "a.wav").c_str(), 0600), 0);
  auto list = pending::list(env());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // The entry stays in the list, but what is not a regular file counts as no bytes.
  EXPECT_EQ((*list)[0].wav_bytes, 0u);
}

TEST_F(PendingTest, WhatIsNoRecordOrRecordingIsRefusedAndLeftAlone) {
  const std::string record = R"({"id":"x","style":"s","created_at":5,"retry_count":1})";
  std::string padded = record;
  padded.resize(pending::kMaxMetaBytes + 1, ' ');  // readable, were it not too large
  // Each case is tried twice, first in the place of the record and then in the place of the WAV.
  // An empty kind means an ordinary file that is one byte over the limit.
  const struct {
    std::optional<Foreign> kind;
    std::string error;
  } cases[] = {
      {Foreign::kFifo, "not a regular file"},
      {Foreign::kLinkToFile, "is a symbolic link"},
      {Foreign::kLinkToZero, "is a symbolic link"},
      {std::nullopt, "larger than "},  // + the bound of the kind
  };
  for (const auto& c : cases) {
    const std::string label = c.kind ? name_of(*c.kind) : "too large";
    // In place of the record.
    const auto meta = dir() / "x.json";
    if (c.kind)
      put_foreign(*c.kind, meta, record);
    else
      write(meta, padded);
    // The limit is spelled out as a number, so a change to kMaxMetaBytes shows up here.
    const std::string error = c.error + (c.kind ? "" : "1048576 bytes");
    // Runs in a bounded child because a call that opened the FIFO could wait for ever for a
    // writer. A regression then fails this case instead of hanging the whole run.
    auto answer = testing_child::run_bounded([this] {
      ::testing::internal::CaptureStderr();
      std::string out = std::to_string(listed_ids().size());
      out += "|" + pending::bump_retry(env(), "x", "e").error();
      return out + "|" + ::testing::internal::GetCapturedStderr();
    });
    // Three parts: nothing listed, the error of the update, and the line that list logs for the
    // skipped record. An update reports what a listing only skips.
    EXPECT_EQ(answer, "0|read meta: " + error + "|[pending] skipped x.json: " + error + "\n")
        << label;
    // An update must not write through the link, so the file it points to keeps its content.
    if (c.kind == Foreign::kLinkToFile) {
      EXPECT_EQ(read(elsewhere()), record);
    }
    if (!c.kind) {
      EXPECT_EQ(read(meta), padded);
    }
    // The refused update has left neither a temporary nor a replacement beside the entry.
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{"x.json"}) << label;
    remove_foreign(meta);

    // In place of the recording, beside its record.
    const auto wav = dir() / "x.wav";
    // The record is valid this time, so only the WAV can be the cause of a refusal.
    write(meta, record);
    if (c.kind) {
      put_foreign(*c.kind, wav, "the user's own file");
    } else {
      write(wav, "RIFF");
      fs::resize_file(wav, pending::kMaxWavBytes + 1);  // sparse
    }
    const std::string wav_error =
        c.error + (c.kind ? "" : std::to_string(pending::kMaxWavBytes) + " bytes");
    answer = testing_child::run_bounded([this] {
      auto loaded = pending::load_wav(env(), "x");
      auto listed = pending::list(env());
      return (loaded ? "loaded" : loaded.error()) + "|" + std::to_string(listed->at(0).wav_bytes);
    });
    // Loading is refused, but the record is still listed. A FIFO or link counts as 0 bytes, while
    // the oversized regular file shows its true size, 4294967303.
    EXPECT_EQ(answer, "load wav x: " + wav_error + "|" +
                          (c.kind ? "0" : std::to_string(pending::kMaxWavBytes + 1)))
        << label;
    if (c.kind == Foreign::kLinkToFile) {
      EXPECT_EQ(read(elsewhere()), "the user's own file");
    }
    EXPECT_EQ(read(meta), record) << label;
    // Clears both places, so that the next case starts from an empty directory.
    remove_foreign(wav);
    fs::remove(meta);
  }
}

TEST_F(PendingTest, EqualTimesKeepTheDirectoryOrder) {
  for (const char* id : {"p", "q", "r", "s"})
    write(dir() / (std::string(id) + ".json"),
          std::string(R"({"id":")") + id + R"(","style":"s","created_at":7,"retry_count":0})");
  // An earlier time than the other four, so t comes first wherever the directory happens to hold
  // it.
  write(dir() / "t.json", R"({"id":"t","style":"s","created_at":6,"retry_count":0})");
  // The file system chooses the directory order, so the expected order is read from it instead of
  // being written down. A sort that did not keep equal elements in place could fail here.
  std::vector<std::string> listing;
  for (const auto& e : fs::directory_iterator(dir()))
    if (e.path().stem() != "t") listing.push_back(e.path().stem());
  listing.insert(listing.begin(), "t");
  EXPECT_EQ(listed_ids(), listing);
}

TEST_F(PendingTest, IdsThatAreNotPlainFileNamesTouchNothing) {
  // The last id is built with its length, because a plain literal would end at the NUL and become
  // the valid name a.
  const std::string ids[] = {
      "", ".", "..", "a/b", "../settings", "/etc/passwd", std::string("a\0b", 3)};
  for (const auto& id : ids) {
    const std::string error = "invalid pending id '" + id + "'";
    EXPECT_EQ(commands::pending_load(ctx(), id).error(), error);
    EXPECT_EQ(commands::pending_discard(ctx(), id).error(), error);
    EXPECT_EQ(commands::pending_bump_retry(ctx(), id, "e").error(), error);
    EXPECT_EQ(commands::pending_mark_cached(ctx(), id).error(), error);
    EXPECT_EQ(commands::pending_update_stage(ctx(), id, "s", {}, {}).error(), error);
    EXPECT_EQ(commands::pending_update_initial_meta(ctx(), id, 1, "w").error(), error);
  }
  // The id has to be checked before the directory is created, or a refused call would leave one
  // behind.
  EXPECT_FALSE(fs::exists(data_));  // not even the directory
}

TEST_F(PendingTest, LoadAndDiscard) {
  const auto id = save();
  // The command gives the bytes as a JSON array of numbers: 82, 73, 70, 70 are the letters RIFF.
  EXPECT_EQ(commands::pending_load(ctx(), id), "[82,73,70,70,0,1,2,255]");
  EXPECT_EQ(commands::pending_load(ctx(), "nope").error(),
            "load wav nope: No such file or directory");
  write(dir() / "recording.live", "LIVE");
  ASSERT_EQ(commands::pending_discard(ctx(), id), "null");
  ASSERT_EQ(commands::pending_discard(ctx(), id), "null");  // nothing left: still fine
  // Discarding removes only the .wav and .json of an id, so an id equal to the stem of
  // recording.live leaves that file alone.
  ASSERT_EQ(commands::pending_discard(ctx(), "recording"), "null");
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"recording.live"});

  // The record is listed all the same. The missing WAV only shows when the recording is loaded.
  write(dir() / "x.json", R"(["x","s",1,0])");  // a record without its WAV
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"x"});
  EXPECT_EQ(commands::pending_load(ctx(), "x").error(), "load wav x: No such file or directory");
}

TEST_F(PendingTest, MetadataUpdatesChangeOnlyTheirFields) {
  const auto id = save();
  // A later time than the save's, so last_tried_at cannot be mistaken for created_at.
  clock_->set_millis(1'800'000'000'000);
  // The two empty optionals mean no change: neither transcript field may appear in the record
  // below.
  ASSERT_EQ(commands::pending_update_stage(ctx(), id, "upload", {}, {}), "null");
  ASSERT_EQ(commands::pending_bump_retry(ctx(), id, "401: expired"), "null");
  ASSERT_EQ(commands::pending_mark_cached(ctx(), id), "null");
  ASSERT_EQ(commands::pending_update_initial_meta(ctx(), id, 3.25, "Редактор"), "null");
  // Each call's fields have survived the calls after it. Only the bump counts as a retry, and
  // marking as cached keeps last_error.
  EXPECT_EQ(read(dir() / (id + ".json")),
            "{\n"
            "  \"id\": \"1700000000123-123456789\",\n"
            "  \"style\": \"clean\",\n"
            "  \"created_at\": 1700000000123,\n"
            "  \"retry_count\": 1,\n"
            "  \"last_tried_at\": 1800000000000,\n"
            "  \"last_error\": \"401: expired\",\n"
            "  \"wav_bytes\": 8,\n"
            "  \"status\": \"cached\",\n"
            "  \"duration_seconds\": 3.25,\n"
            "  \"target_window\": \"Редактор\",\n"
            "  \"failed_stage\": \"upload\"\n"
            "}");
  // An empty string is a value, unlike an empty optional, and is stored as such.
  ASSERT_EQ(commands::pending_update_stage(ctx(), id, "final", "", "норм"), "null");
  auto meta = pending::parse(read(dir() / (id + ".json")));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->raw_transcript, "");
  EXPECT_EQ(meta->normalized_text, "норм");
  EXPECT_EQ(meta->failed_stage, "final");
  EXPECT_EQ(meta->status, "cached");
}

TEST_F(PendingTest, BumpSaturatesAndCutsTheErrorToCodePoints) {
  // 4294967295 is the largest 32-bit count. One more would wrap to 0, so the bump has to stop
  // there while still noting the time and the error.
  write(dir() / "x.json", R"(["x","s",1,4294967295])");
  std::string astral;
  for (int i = 0; i < 200; ++i) astral += "\xF0\x9F\x98\x80";  // U+1F600
  ASSERT_EQ(commands::pending_bump_retry(ctx(), "x", astral), "null");
  auto meta = pending::parse(read(dir() / "x.json"));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->retry_count, 4294967295u);
  EXPECT_EQ(meta->last_tried_at, 1'700'000'000'123);
  // The cut is at 120 code points, here 480 of 800 bytes. Counting bytes would keep 30 of these
  // characters and counting UTF-16 units 60.
  EXPECT_EQ(meta->last_error, astral.substr(0, 120 * 4));
  EXPECT_EQ(meta->status, std::nullopt);  // a bump does not touch the status
}

TEST_F(PendingTest, MetadataUpdateFailuresKeepTheRecord) {
  EXPECT_EQ(commands::pending_mark_cached(ctx(), "gone").error(),
            "read meta: No such file or directory");
  write(dir() / "r.json", R"({"id":"r","style":"s","created_at":1})");
  // A record that a listing would skip is an error for an update, which names the field.
  EXPECT_EQ(commands::pending_bump_retry(ctx(), "r", "e").error(), "missing field `retry_count`");
  // The text ends after six characters, so the parser reports column 7, where it still expected a
  // value.
  write(dir() / "t.json", "{\"id\":");
  EXPECT_TRUE(commands::pending_mark_cached(ctx(), "t")
                  .error()
                  .starts_with("parse error at line 1, column 7: "));
  write(dir() / "u.json", "\xFF");
  EXPECT_EQ(commands::pending_mark_cached(ctx(), "u").error(),
            "read meta: stream did not contain valid UTF-8");
  fs::create_directories(dir() / "v.json");
  EXPECT_EQ(commands::pending_mark_cached(ctx(), "v").error(), "read meta: Is a directory");

  const auto id = save();
  const auto before = read(dir() / (id + ".json"));
  // The new record is written to a temporary and renamed over the old one as the last step, so a
  // failure at any of these steps leaves the old text in place.
  for (auto step :
       {files::Step::kOpen, files::Step::kWrite, files::Step::kSync, files::Step::kRename}) {
    fail_at(step);
    EXPECT_EQ(commands::pending_mark_cached(ctx(), id).error(), "write meta: Input/output error");
    EXPECT_EQ(read(dir() / (id + ".json")), before);
  }
}

// A full disk at each step of a save or an update: the recording's caller
// keeps it, no file of it is left taking space, and what the queue held
// stays as it was.
TEST_F(PendingTest, AFullDiskLeavesNoFileOfTheRecordingAndTheStoredOnesIntact) {
  const auto stored = save(kWav, "task");
  ASSERT_TRUE(pending::bump_retry(env(), stored, "offline"));
  const auto wav_before = read(dir() / (stored + ".wav"));
  const auto meta_before = read(dir() / (stored + ".json"));
  // Moves the clock so that the new saves do not compete with the stored recording for its id.
  clock_->set_millis(1'700'000'000'999, 0);
  using files::Step;
  const struct {
    Step step;
    bool of_meta;  // the step of the record's write, not the WAV's
    const char* error;
  } cases[] = {
      {Step::kOpen, false, "write wav: No space left on device"},
      {Step::kWrite, false, "write wav: No space left on device"},
      {Step::kSync, false, "write wav: No space left on device"},
      {Step::kLink, false, "write wav: No space left on device"},
      {Step::kOpen, true, "write meta: No space left on device"},
      {Step::kWrite, true, "write meta: No space left on device"},
      {Step::kSync, true, "write meta: No space left on device"},
      {Step::kRename, true, "write meta: No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.error) + " at step " + std::to_string(int(c.step)));
    // Called before each file step. It tells the record's write from the WAV's by .json in the
    // target's name, and an empty result lets the step go ahead.
    faults_->before = [&c](Step s, const fs::path& target) -> std::optional<files::Error> {
      const bool meta = target.filename().string().find(".json") != std::string::npos;
      if (s == c.step && meta == c.of_meta) return files::Error{ENOSPC, "No space left on device"};
      return std::nullopt;
    };
    EXPECT_EQ(pending::save(env(), kWav, "clean").error(), c.error);
    // In the record's cases the WAV had already been written, so this also checks that it was
    // taken back.
    EXPECT_EQ(names_in(dir()), (std::vector<std::string>{stored + ".json", stored + ".wav"}));
    // Updates write only the record, so a fault aimed at the WAV would not make them fail.
    if (!c.of_meta) continue;
    EXPECT_EQ(pending::bump_retry(env(), stored, "again").error(), c.error);
    EXPECT_EQ(pending::mark_cached(env(), stored).error(), c.error);
    EXPECT_EQ(read(dir() / (stored + ".json")), meta_before);
  }
  faults_->before = nullptr;
  EXPECT_EQ(read(dir() / (stored + ".wav")), wav_before);
  EXPECT_EQ(listed_ids(), std::vector<std::string>{stored});
}

TEST_F(PendingTest, CommandsAnswerIdsAndNeedADataDirectory) {
  auto id = commands::pending_save(ctx(), kWav, "task");
  ASSERT_TRUE(id);
  // Commands answer in JSON, so the id comes with its quotes.
  EXPECT_EQ(*id, "\"1700000000123-123456789\"");
  fakes::FakeContext bare;
  for (auto answer :
       {commands::pending_list(bare.context()), commands::pending_save(bare.context(), kWav, "s"),
        commands::pending_load(bare.context(), "a"),
        commands::pending_discard(bare.context(), "a")})
    EXPECT_EQ(answer.error(),
              "app_data_dir unavailable: the application data directory is unknown");
}

TEST_F(PendingTest, ACrashWhileARecordIsRewrittenLeavesTheOldRecordListed) {
  const auto id = save();
  const auto before = read(dir() / (id + ".json"));
  GTEST_FLAG_SET(death_test_style, "fast");  // fork: the child shares this fixture's paths
  // The child dies just before the rename. Status 3 proves that this step was reached, since a
  // normal finish would give 0. _exit skips destructors, so neither the temporary nor the
  // fixture's directory is cleaned up by the child.
  EXPECT_EXIT(
      {
        faults_->before = [](files::Step s, const fs::path&) -> std::optional<files::Error> {
          if (s == files::Step::kRename) ::_exit(3);
          return std::nullopt;
        };
        (void)pending::mark_cached(env(), id);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_EQ(read(dir() / (id + ".json")), before);
  EXPECT_EQ(names_in(dir()).size(), 3u);  // the record, the WAV and the orphaned temporary
  auto list = pending::list(env());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // Still the old status, not cached, and the orphaned temporary is not listed as a second record.
  EXPECT_EQ((*list)[0].status, "pending");
}

// A recording longer than the service takes (64 MiB: 35 minutes at 16 kHz)
// stays loadable, and sending it again stays possible; only what no WAV can
// hold (its RIFF sizes are 32-bit), which the client never writes, is
// refused, before anything is written.
TEST_F(PendingTest, EveryRecordingAWavCanHoldIsLoadedAgainAndNoBiggerOneIsKept) {
  // The 32-bit RIFF size covers 36 header bytes plus the data. 4294967295 - 36 is 4294967259,
  // rounded down to whole two-byte samples 4294967258, and with the 44-byte header 4294967302.
  static_assert(pending::kMaxWavBytes == 44 + (uint64_t{0xFFFFFFFF} - 36) / 2 * 2);
  // A live file at its limit carries exactly as much audio as the largest WAV, so neither format
  // can hold a recording too long for the other.
  static_assert(pending::kMaxWavBytes - audio::kWavHeaderBytes ==
                audio::kMaxLiveFileBytes - audio::kLiveHeaderBytes);
  std::vector<uint8_t> wav((64 << 20) + 45);
  // The step of 4093 is just short of 4096, so the marks fall at a different offset in each
  // 4096-byte block and misplaced blocks would show.
  for (size_t i = 0; i < wav.size(); i += 4093) wav[i] = static_cast<uint8_t>(i);
  const auto id = save(wav);
  auto direct = pending::load_wav(env(), id);
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(*direct, wav);
  ASSERT_EQ(pending::list(env())->at(0).wav_bytes, wav.size());
  ASSERT_EQ(commands::pending_discard(ctx(), id), "null");

  // Address space only: never touched, so never backed by memory.
  const size_t over = pending::kMaxWavBytes + 1;
  // MAP_NORESERVE asks for more than 4 GiB of addresses without reserving memory for them. This
  // works only while save checks the size before it reads a byte.
  void* huge = ::mmap(nullptr, over, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(huge, MAP_FAILED);
  auto refused = pending::save(env(), std::span(static_cast<const uint8_t*>(huge), over), "clean");
  ::munmap(huge, over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "write wav: larger than 4294967302 bytes");
  EXPECT_TRUE(names_in(dir()).empty());
}

TEST_F(PendingTest, AHugeRecordingRoundTripsAndAHugeRecordIsSkipped) {
  std::vector<uint8_t> wav(5'760'044);
  // 31 is odd, so the pattern runs through all 256 byte values before it repeats.
  for (size_t i = 0; i < wav.size(); ++i) wav[i] = static_cast<uint8_t>(i * 31);
  const auto id = save(wav);
  auto loaded = pending::load_wav(env(), id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, wav);
  // Two million characters are over the record limit of 1048576 bytes, and the JSON is not closed
  // either. The good recording must be listed in spite of it.
  write(dir() / "huge.json", "[\"huge\",\"" + std::string(2'000'000, 'x'));  // truncated
  EXPECT_EQ(listed_ids(), std::vector<std::string>{id});
}

}  // namespace
}  // namespace tavrin
