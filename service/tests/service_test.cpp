// The service over HTTP on a loopback port.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_support.h"

namespace tavrin::service {
namespace {

using nlohmann::json;
using test::make_wav;

// Adds nothing to the fixture, so these tests run with its default start. Suites that need another
// start, such as NoControlTest and SmallUploadLimitTest, override SetUp.
class ServiceTest : public test::ServiceFixture {};

// ---- accounts -------------------------------------------------------------

TEST_F(ServiceTest, CodeSignInCreatesAccountAndPasswordLoginFollows) {
  // Asked before this address has signed in: the answer is a plain false, not an error about an
  // unknown account.
  EXPECT_EQ(post("/auth/check-email", {{"email", "user@example.com"}}).body,
            json({{"hasPassword", false}}));
  std::string token = sign_in("user@example.com");
  // ASSERT rather than EXPECT, because the password requests below depend on this token.
  ASSERT_EQ(token.size(), 64u);
  // The code is used up.
  EXPECT_EQ(post("/auth/verify", {{"email", "user@example.com"}, {"code", "000000"}}).status, 401);

  // The account has no password yet, so the new one is enough. The same body shape is refused in
  // the first case below, once a password exists.
  auto set = post("/auth/set-password", {{"newPassword", "correct horse"}}, token);
  EXPECT_EQ(set.status, 200) << set.text;
  EXPECT_EQ(post("/auth/check-email", {{"email", "  USER@example.com "}}).body["hasPassword"],
            true);
  // Changing it now needs the current one.
  struct Case {
    json body;
    int status;
    const char* error;
  };
  // The last two cases leave out the current password as well, yet they get the errors about
  // length and type. Those checks therefore come before the one for the current password. None of
  // the four may change the password, which the login with "correct horse" further down confirms.
  for (const Case& c :
       {Case{{{"newPassword", "another one"}}, 400, "current password required"},
        Case{{{"newPassword", "another one"}, {"currentPassword", "nope"}},
             403,
             "current password is wrong"},
        Case{{{"newPassword", "short"}}, 400, "password must be at least 8 characters"},
        Case{{{"newPassword", 12345678}}, 400, "field 'newPassword' must be a string"}}) {
    auto a = post("/auth/set-password", c.body, token);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body["error"], c.error);
  }

  // A failed login is a 401, while a wrong current password in a signed-in request above is a 403.
  auto bad = post("/auth/login", {{"email", "user@example.com"}, {"password", "wrong pass"}});
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.body["error"], "wrong e-mail or password");
  auto ok = post("/auth/login", {{"email", "user@example.com"}, {"password", "correct horse"}});
  ASSERT_EQ(ok.status, 200) << ok.text;
  EXPECT_EQ(ok.body["user"], json({{"email", "user@example.com"}}));
  // A login opens a session of its own instead of handing back the token from the code sign-in.
  EXPECT_NE(ok.body["token"], token);
}

TEST_F(ServiceTest, WrongCodesAreCountedAndRejected) {
  ASSERT_EQ(post("/auth/request", {{"email", "a@b.io"}}).status, 200);
  std::string code = mailed_code("a@b.io");
  // Picks a well-formed code that is sure to differ from the mailed one, even if the service
  // happened to mail 111111.
  std::string wrong = code == "111111" ? "222222" : "111111";
  // A malformed code is refused for its form and does not count as a miss. If it did, the fifth
  // round of the loop below would already meet the lock instead of "wrong code".
  EXPECT_EQ(post("/auth/verify", {{"email", "a@b.io"}, {"code", "12345"}}).body["error"],
            "code must be six digits");
  for (int i = 0; i < 5; ++i) {
    auto a = post("/auth/verify", {{"email", "a@b.io"}, {"code", wrong}});
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body["error"], "wrong code");
  }
  // Locked after five misses, even for the right code.
  EXPECT_EQ(post("/auth/verify", {{"email", "a@b.io"}, {"code", code}}).status, 429);
  // A new code works; an old one expires after ten minutes.
  ASSERT_EQ(post("/auth/request", {{"email", "a@b.io"}}).status, 200);
  // Moves the fixture's clock one millisecond past the ten minutes, so the test needs no waiting.
  // The mailed code is the right one, so expiry alone explains the refusal. That the answer is 401
  // and not 429 also shows that requesting a new code lifted the lock.
  now_ms_ += 10 * 60 * 1000 + 1;
  auto late = post("/auth/verify", {{"email", "a@b.io"}, {"code", mailed_code("a@b.io")}});
  EXPECT_EQ(late.status, 401);
  EXPECT_EQ(late.body["error"], "code expired, request a new one");
}

// The texts a person reads under a form come in the request's language.
TEST_F(ServiceTest, ErrorTextsFollowTheRequestsLanguage) {
  // The support routes need a session. The sign-in routes get the same header in this test, which
  // does not affect their answers.
  const std::string token = sign_in();
  ASSERT_EQ(post("/auth/request", {{"email", "a@b.io"}}).status, 200);
  const std::string wrong = mailed_code("a@b.io") == "111111" ? "222222" : "111111";
  const std::string verify = json({{"email", "a@b.io"}, {"code", wrong}}).dump();
  struct Case {
    const char* language;  // Accept-Language; empty: none
    std::string path;
    std::string body;
    int status;
    const char* error;
  };
  const std::string reply = json({{"body", "Hi"}}).dump();
  // The four rows with the wrong code share one mailed code and so add up to four misses. The lock
  // comes after five, so two more such rows would end in a 429 unless a new code is requested. The
  // support rows name a ticket that does not exist.
  const Case cases[] = {
      {"ru", "/auth/verify", verify, 401, "Неверный код"},
      {"ru-RU,ru;q=0.9", "/auth/verify", verify, 401, "Неверный код"},
      {"en", "/auth/verify", verify, 401, "wrong code"},
      {"", "/auth/verify", verify, 401, "wrong code"},
      {"ru", "/api/support/999/reply", reply, 404, "Обращение не найдено"},
      {"en", "/api/support/999/reply", reply, 404, "ticket not found"},
      // A text with no Russian form stays as it is.
      {"ru", "/auth/verify", "[]", 400, "JSON body must be an object"},
  };
  for (const Case& c : cases) {
    httplib::Headers headers = bearer(token);
    // An empty language sends no header at all, which checks the default rather than an empty
    // value.
    if (*c.language) headers.emplace("Accept-Language", c.language);
    auto a = answer_of(client()->Post(c.path, headers, c.body, "application/json"));
    EXPECT_EQ(a.status, c.status) << c.language << " " << c.path << " " << a.text;
    // Stops before the lookup below, because operator[] with a key throws on a JSON array or
    // string and would hide the status and text printed here.
    ASSERT_TRUE(a.body.is_object()) << c.language << " " << c.path << " " << a.text;
    EXPECT_EQ(a.body["error"], c.error) << c.language << " " << c.path;
  }
}

TEST_F(ServiceTest, SessionsEndWithLogoutAndExpiry) {
  std::string a = sign_in("one@example.com");
  std::string b = sign_in("two@example.com");
  EXPECT_EQ(get("/dictionary", a).status, 200);
  // Ends the first session alone; the second account's token must still work after the loop.
  EXPECT_EQ(post("/auth/logout", json::object(), a).status, 200);
  // Several routes are tried with the ended session, since each must turn it away with the same
  // body.
  for (const auto& path : {"/dictionary", "/billing/status", "/preview-config"}) {
    auto r = get(path, a);
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.body, json({{"error", "session expired"}})) << path;
  }
  EXPECT_EQ(get("/dictionary", b).status, 200);
  // The clock moves by exactly the session lifetime, so a session is already over at its expiry
  // moment, not one millisecond later.
  now_ms_ += 3600 * 1000;  // the fixture's session lifetime
  EXPECT_EQ(get("/dictionary", b).body["error"], "session expired");
  // An unknown token reads the same as an expired one. A request without a token gets a different
  // text, which lets a client tell "sign in" from "sign in again".
  EXPECT_EQ(get("/dictionary", "not-a-token").body["error"], "session expired");
  EXPECT_EQ(get("/dictionary").body["error"], "not signed in");
}

// ---- transcription --------------------------------------------------------

std::vector<json> lines_of(const std::string& body) {
  // Text after the last newline is left out, so "a\nb" would yield one entry. The test of the
  // missing final newline relies on this. A complete line that is not JSON makes parse throw and
  // fails the test.
  std::vector<json> out;
  size_t start = 0;
  for (size_t nl; (nl = body.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(json::parse(body.substr(start, nl - start)));
  return out;
}

TEST_F(ServiceTest, StreamSendsRawDeltasAndDoneAsSeparateLines) {
  std::string token = sign_in();
  ASSERT_EQ(
      post("/__control/transcripts", {{"texts", {"  hello there my friend how are you  "}}}).status,
      200);
  // The last argument of upload() is the request id under which the result is stored.
  // ControlMadeResultAnswers sends no session_id and still finds its result by that id.
  auto s = stream("/transcribe?stream=1&session_id=rid-1",
                  upload(make_wav(32000), "final.wav", "clean", "rid-1"), token);
  ASSERT_TRUE(s.ok);
  ASSERT_EQ(s.status, 200) << s.body;
  // Every chunk is exactly one complete line.
  for (const auto& piece : s.pieces) {
    // The two checks together mean one line per piece: the piece ends with a newline, and the
    // first newline found is that last character.
    ASSERT_TRUE(piece.ends_with('\n')) << piece;
    EXPECT_EQ(piece.find('\n'), piece.size() - 1) << piece;
  }
  auto lines = lines_of(s.body);
  // One raw line, at least one delta and one done line make three.
  ASSERT_GE(lines.size(), 3u);
  // The queued text had blanks around it. The raw line carries it trimmed but otherwise as spoken,
  // while the done line has the "clean" style applied: a capital first letter and a closing
  // period.
  EXPECT_EQ(lines.front(), json({{"type", "raw"}, {"text", "hello there my friend how are you"}}));
  EXPECT_EQ(lines.back(), json({{"type", "done"}, {"text", "Hello there my friend how are you."}}));
  std::string joined;
  // Skips the raw line at the front and the done line at the back. The deltas between them must
  // join to exactly the final text, so the spaces between words have to travel inside the deltas.
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["type"], "delta");
    joined += lines[i]["text"].get<std::string>();
  }
  EXPECT_EQ(joined, "Hello there my friend how are you.");
  EXPECT_EQ(get("/transcribe/result?request_id=rid-1", token).body,
            json({{"status", "done"}, {"text", "Hello there my friend how are you."}}));
  // An id with no result is reported as a status, not as a failed request, so a polling client can
  // read the answer the same way.
  EXPECT_EQ(get("/transcribe/result?request_id=other", token).body, json({{"status", "unknown"}}));
  // Another account does not see it.
  EXPECT_EQ(get("/transcribe/result?request_id=rid-1", sign_in("x@y.z")).body["status"], "unknown");
}

TEST_F(ServiceTest, PreviewAnswersRawAndDefaultTextNamesTheSeconds) {
  std::string token = sign_in();
  auto c = client();
  // make_wav counts frames, and at 16000 per second 24000 of them last 1.5 seconds. The parts with
  // an empty file name are plain form fields.
  httplib::MultipartFormDataItems items{{"audio", make_wav(24000), "partial.wav", "audio/wav"},
                                        {"postprocess", "false", "", ""}};
  auto a =
      answer_of(c->Post("/transcribe?preview=1&session_id=s&language=en", bearer(token), items));
  EXPECT_EQ(a.status, 200) << a.text;
  // With no text queued, the service answers with the duration it measured. A preview has this one
  // "raw" field and no styled text.
  EXPECT_EQ(a.body, json({{"raw", "received 1.5 seconds of audio"}}));
  // Previews are not counted.
  EXPECT_EQ(get("/billing/status", token).body["quota"]["used_audio_seconds"], 0.0);
}

// Previews take their own queued texts, one per request, and never the
// final transcription's.
TEST_F(ServiceTest, PreviewTextsAreQueuedApartFromTheFinalTranscripts) {
  std::string token = sign_in();
  // Fills the two queues separately, so a mix-up would show as a preview saying "final words" or a
  // final transcription saying "first look".
  ASSERT_EQ(post("/__control/transcripts", {{"texts", {"final words"}}}).status, 200);
  ASSERT_EQ(post("/__control/preview-texts", {{"texts", {" first look ", "second look"}}}).status,
            200);
  auto c = client();
  auto preview = [&] {
    // One second of audio, so that once the preview queue is empty the answer turns into "received
    // 1.0 seconds of audio".
    httplib::MultipartFormDataItems items{{"audio", make_wav(16000), "partial.wav", "audio/wav"},
                                          {"postprocess", "false", "", ""}};
    return answer_of(c->Post("/transcribe?preview=1&session_id=s", bearer(token), items)).body;
  };
  // A fault of /transcribe waits for the next upload of a finished recording.
  ASSERT_EQ(
      post("/__control/faults", {{"endpoint", "/transcribe"}, {"kind", "status"}, {"status", 503}})
          .status,
      200);
  // The fault on /transcribe is pending here, yet the preview succeeds and leaves it in place. The
  // final upload on the next line is the one that meets the 503.
  EXPECT_EQ(preview(), json({{"raw", "first look"}}));
  EXPECT_EQ(stream("/transcribe?stream=1", upload(make_wav(8000)), token).status, 503);
  EXPECT_EQ(preview(), json({{"raw", "second look"}}));
  EXPECT_EQ(preview(), json({{"raw", "received 1.0 seconds of audio"}}));
  auto s =
      stream("/transcribe?stream=1", upload(make_wav(8000), "final.wav", "clean", "r1"), token);
  // The upload refused with 503 did not use up the queued transcript: "final words" is still there
  // for this one.
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(lines_of(s.body).front(), json({{"type", "raw"}, {"text", "final words"}}));

  // Queues a text and clears it again, so the preview after it must fall back to the duration.
  ASSERT_EQ(post("/__control/preview-texts", {{"texts", {"dropped"}}}).status, 200);
  ASSERT_EQ(del("/__control/preview-texts", json::object(), "").status, 200);
  EXPECT_EQ(preview(), json({{"raw", "received 1.0 seconds of audio"}}));
  // Entries must be strings; a number among them refuses the request.
  EXPECT_EQ(post("/__control/preview-texts", {{"texts", {1}}}).status, 400);
}

// Scripted answers of the result endpoint come before the stored results.
TEST_F(ServiceTest, ControlMadeResultAnswers) {
  std::string token = sign_in();
  auto s =
      stream("/transcribe?stream=1", upload(make_wav(8000), "final.wav", "clean", "r2"), token);
  ASSERT_EQ(s.status, 200) << s.body;
  ASSERT_EQ(
      post("/__control/result",
           {{"status", "error"}, {"recoverable", true}, {"recovery_id", "rec-42"}, {"count", 2}})
          .status,
      200);
  ASSERT_EQ(post("/__control/result", {{"status", "unknown"}}).status, 200);
  // The scripted answer as a client sees it: `count` steers how often it is given and does not
  // appear in it.
  json recoverable{{"status", "error"}, {"recoverable", true}, {"recovery_id", "rec-42"}};
  // Scripted answers are used in the order they were posted and are not tied to a request id. The
  // first, with a count of 2, serves both r2 and an id that was never uploaded. The second serves
  // the next request, and then the stored result shows through again.
  EXPECT_EQ(get("/transcribe/result?request_id=r2", token).body, recoverable);
  EXPECT_EQ(get("/transcribe/result?request_id=other", token).body, recoverable);
  EXPECT_EQ(get("/transcribe/result?request_id=r2", token).body, json({{"status", "unknown"}}));
  EXPECT_EQ(get("/transcribe/result?request_id=r2", token).body["status"], "done");
  // Still only for a signed-in account.
  ASSERT_EQ(post("/__control/result", {{"status", "done"}, {"text", "x"}}).status, 200);
  // A scripted answer does not bypass the sign-in check.
  EXPECT_EQ(get("/transcribe/result?request_id=r2").status, 401);
  ASSERT_EQ(del("/__control/result", json::object(), "").status, 200);
  EXPECT_EQ(get("/transcribe/result?request_id=r2", token).body["status"], "done");

  // One fault per body: a status outside the known ones, a finished result without its text, a
  // flag that is not a boolean, an id that is not a string, and no status at all.
  for (const json& bad : {json{{"status", "maybe"}}, json{{"status", "done"}},
                          json{{"status", "error"}, {"recoverable", "yes"}},
                          json{{"status", "error"}, {"recovery_id", 7}}, json::object()})
    EXPECT_EQ(post("/__control/result", bad).status, 400) << bad.dump();
}

TEST_F(ServiceTest, TheQuotaLineComesInTheLanguageTheClientAsksFor) {
  const std::string token = sign_in();
  // The line is part of a successful answer, so this covers translation outside the error texts. A
  // full browser-style list with a region and weights must select Russian just as the bare "ru"
  // does.
  const std::pair<const char*, const char*> cases[] = {
      {"ru", "Использовано 0 из 30 мин в этом месяце"},
      {"ru-RU,ru;q=0.9", "Использовано 0 из 30 мин в этом месяце"},
      {"en", "0 of 30 min used this month"},
      {"", "0 of 30 min used this month"},
  };
  for (const auto& [lang, line] : cases) {
    auto headers = bearer(token);
    if (*lang != '\0') headers.emplace("Accept-Language", lang);
    auto c = client();
    auto st = answer_of(c->Get("/billing/status", headers));
    EXPECT_EQ(st.body["quota"]["quota_human"], line) << lang;
  }
}

TEST_F(ServiceTest, QuotaCountsRealAudioSecondsAndStopsAtTheFreeDailyCap) {
  std::string token = sign_in();
  // Together 550 seconds, which stays below the free plan's 600 a day.
  for (std::uint32_t frames : {16000u * 250, 16000u * 300}) {  // 250 s, then 300 s
    auto s = stream("/transcribe?stream=1", upload(make_wav(frames), "pending.wav", ""), token);
    ASSERT_EQ(s.status, 200) << s.body;
  }
  auto st = get("/billing/status", token);
  EXPECT_EQ(st.body["quota"]["used_audio_seconds"], 550.0);
  EXPECT_EQ(st.body["quota"]["daily_used_audio_seconds"], 550.0);
  EXPECT_EQ(st.body["quota"]["daily_audio_seconds"], 600.0);
  // Accepted at 550 used seconds although its 60 take the total to 610. The cap is compared with
  // what was used before, not with what the upload would add, so the next upload is the first to
  // be refused, even at one second.
  auto s = stream("/transcribe?stream=1", upload(make_wav(16000 * 60)), token);
  ASSERT_EQ(s.status, 200);
  auto over = stream("/transcribe?stream=1", upload(make_wav(16000)), token);
  EXPECT_EQ(over.status, 402);
  EXPECT_EQ(json::parse(over.body), json({{"error", "quota_exceeded"}}));
  // The next day the daily allowance is back.
  now_ms_ += 86400 * 1000;
  // A day is longer than the session lifetime of an hour, so the old token has expired and a new
  // sign-in is needed. The day's step stays within the month, whose 30 minutes are far from used
  // up by the 610 seconds.
  token = sign_in();
  EXPECT_EQ(stream("/transcribe?stream=1", upload(make_wav(16000)), token).status, 200);
}

TEST_F(ServiceTest, UploadsThatAreNotAsSentAreRejected) {
  std::string token = sign_in();
  std::string wav = make_wav(16000);
  using Items = httplib::MultipartFormDataItems;
  struct Case {
    Items items;
    const char* error;
  };
  // Each row breaks one rule. Parts are expected in a fixed order: audio, postprocess, style,
  // client_request_id. That is why the second row reports the audio as missing although it follows
  // later, and why a style after the request id is out of order.
  for (const Case& c : {
           Case{Items{{"audio", "not a wav at all", "final.wav", "audio/wav"},
                      {"postprocess", "true", "", ""}},
                "audio is not a WAV file"},
           Case{Items{{"postprocess", "true", "", ""}, {"audio", wav, "final.wav", "audio/wav"}},
                "missing part 'audio'"},
           Case{Items{{"audio", wav, "final.wav", "audio/wav"}}, "missing part 'postprocess'"},
           Case{Items{{"audio", wav, "", ""}, {"postprocess", "true", "", ""}},
                "part 'audio' must be a file"},
           Case{Items{{"audio", wav, "f.wav", ""}, {"postprocess", "yes", "", ""}},
                "part 'postprocess' must be true or false"},
           Case{Items{{"audio", wav, "f.wav", ""},
                      {"postprocess", "true", "", ""},
                      {"client_request_id", "r", "", ""},
                      {"style", "clean", "", ""}},
                "part 'style' is out of order"},
           Case{Items{{"audio", wav, "f.wav", ""},
                      {"postprocess", "true", "", ""},
                      {"extra", "1", "", ""}},
                "unexpected part 'extra'"},
           Case{Items{{"audio", wav, "f.wav", ""},
                      {"postprocess", "true", "", ""},
                      {"style", "fancy", "", ""}},
                "unknown style 'fancy'"},
       }) {
    auto s = stream("/transcribe?stream=1", c.items, token);
    EXPECT_EQ(s.status, 400) << c.error;
    // Parsing without exceptions gives a discarded value for a body that is not JSON. That value
    // compares unequal, so the row fails with a message and the loop goes on.
    EXPECT_EQ(json::parse(s.body, nullptr, false), json({{"error", c.error}}));
  }
  auto c = client();
  auto plain = answer_of(c->Post("/transcribe?stream=1", bearer(token), "{}", "application/json"));
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body["error"], "expected a multipart/form-data body");
  // The header announces a multipart body but the bytes do not form one. Only the presence of an
  // error text is checked, not its wording.
  auto broken = answer_of(c->Post("/transcribe?stream=1", bearer(token), "--x\r\ngarbage",
                                  "multipart/form-data; boundary=x"));
  EXPECT_EQ(broken.status, 400);
  EXPECT_TRUE(broken.body.contains("error"));
  // No session: 401.
  EXPECT_EQ(stream("/transcribe?stream=1", upload(wav), "bad").status, 401);
}

TEST_F(ServiceTest, ControlMadeStreamFaults) {
  std::string token = sign_in();
  // Posts a fault for this route. An ASSERT inside the lambda leaves the lambda only, so after a
  // failure here the test itself carries on.
  auto fault = [&](json f) {
    f["endpoint"] = "/transcribe";
    ASSERT_EQ(post("/__control/faults", f).status, 200);
  };
  // Two texts for the first two uploads: the dropped stream takes "one two" and the stream without
  // a final newline takes "three four". The uploads further down do not check their text.
  ASSERT_EQ(post("/__control/transcripts", {{"texts", {"one two", "three four"}}}).status, 200);

  // Dropped after the raw line: the client sees that line, then a broken stream;
  // the finished text is still there for polling.
  fault({{"kind", "drop_after_raw"}});
  auto dropped =
      stream("/transcribe?stream=1", upload(make_wav(8000), "final.wav", "clean", "d1"), token);
  // The exchange counts as failed even though a status and a first line had arrived. The body
  // keeps what came before the break, which is how a client would notice a cut stream.
  EXPECT_FALSE(dropped.ok);
  EXPECT_EQ(dropped.body, json({{"type", "raw"}, {"text", "one two"}}).dump() + "\n");
  EXPECT_EQ(get("/transcribe/result?request_id=d1", token).body["text"], "One two.");

  // The final line comes without its newline.
  fault({{"kind", "no_final_newline"}});
  auto open_end = stream("/transcribe?stream=1", upload(make_wav(8000)), token);
  ASSERT_TRUE(open_end.ok);
  EXPECT_TRUE(open_end.body.ends_with(json({{"type", "done"}, {"text", "Three four."}}).dump()));
  // lines_of() leaves out an unterminated tail, so the last complete line being a delta proves
  // that the done line really lacks its newline.
  EXPECT_EQ(lines_of(open_end.body).back()["type"], "delta");

  // Status faults, each used up once, then normal service again.
  fault({{"kind", "status"},
         {"status", 429},
         {"body", {{"error", "concurrent_limit_reached"}, {"current", 2}, {"cap", 2}}},
         {"count", 2}});
  // Faults queue up behind one another. The 429 above has a count of 2, so the four uploads below
  // see 429, 429, 402 and 401, in the order of the posts.
  fault({{"kind", "status"}, {"status", 402}, {"body", {{"error", "quota_exceeded"}}}});
  fault({{"kind", "status"}, {"status", 401}, {"body", {{"error", "session expired"}}}});
  struct Want {
    int status;
    const char* error;
  };
  for (const Want& w :
       {Want{429, "concurrent_limit_reached"}, Want{429, "concurrent_limit_reached"},
        Want{402, "quota_exceeded"}, Want{401, "session expired"}}) {
    auto s = stream("/transcribe?stream=1", upload(make_wav(8000)), token);
    EXPECT_EQ(s.status, w.status);
    EXPECT_EQ(json::parse(s.body, nullptr, false)["error"], w.error);
  }
  // With the queue used up, the same upload goes through, so none of the refused ones left its
  // slot taken.
  EXPECT_EQ(stream("/transcribe?stream=1", upload(make_wav(8000)), token).status, 200);

  // A hang far longer than the client waits: the client gives up long before
  // the service would answer, however slow the machine.
  fault({{"kind", "hang"}, {"delay_ms", 30000}});
  auto t0 = std::chrono::steady_clock::now();
  // The client gives up after 300 ms while the hang lasts 30 seconds. The 20 second bound sits
  // between the two, which leaves a slow machine plenty of room and still tells a client timeout
  // from an answer.
  auto hung = stream("/transcribe?stream=1", upload(make_wav(8000)), token, 300);
  EXPECT_FALSE(hung.ok);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  // Stopping the service cuts the hang short.
}

// A drop closes the connection before any byte of an answer: no status line.
TEST_F(ServiceTest, ControlMadeDropsCloseTheConnectionWithoutAnswer) {
  std::string token = sign_in();
  struct Case {
    const char* endpoint;
    std::string target;
    std::string headers;
    std::string body;
  };
  // One small JSON request and one multipart upload, so that both ways of reading a body are
  // covered. The upload needs a session, hence the token in its headers.
  for (const Case& c : {
           Case{"/auth/check-email", "/auth/check-email", "Content-Type: application/json\r\n",
                R"({"email":"user@example.com"})"},
           Case{"/transcribe", "/transcribe?stream=1",
                "Authorization: Bearer " + token +
                    "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary + "\r\n",
                multipart_body(upload(make_wav(8000)))},
       }) {
    // Without "Connection: close" only the service can end the exchange.
    auto request = [&](bool close) {
      // Written out by hand so that the test controls the Connection header. The length is taken
      // from the body, because the service must be able to read the request in full before it
      // drops the connection.
      return "POST " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.headers +
             (close ? "Connection: close\r\n" : "") +
             "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
    };
    // Clears the journal in every round, so that the count of three below covers this endpoint
    // alone.
    ASSERT_EQ(client()->Delete("/__control/journal")->status, 200);
    ASSERT_EQ(post("/__control/faults", {{"endpoint", c.endpoint}, {"kind", "drop"}, {"count", 2}})
                  .status,
              200);
    for (int i = 0; i < 2; ++i) {
      auto got = raw_exchange(request(false));
      // Two outcomes are kept apart: no value means the connection was still open when the wait
      // ended, and an empty string means it was closed without a single byte.
      ASSERT_TRUE(got) << c.endpoint << ": the connection stayed open";
      EXPECT_EQ(*got, "") << c.endpoint;
    }
    // The two drops are used up, so this one is answered. It asks for the connection to be closed,
    // because otherwise a normal answer would leave it open and the exchange would not end.
    auto third = raw_exchange(request(true));
    ASSERT_TRUE(third) << c.endpoint;
    EXPECT_TRUE(third->starts_with("HTTP/1.1 200 OK\r\n")) << c.endpoint << ": " << *third;
    // The dropped requests were read in full and journaled.
    auto requests = get("/__control/journal").body["requests"];
    // Two dropped requests and one answered. The post that set the fault came after the journal
    // was cleared and is not among them, so control requests are not recorded.
    ASSERT_EQ(requests.size(), 3u) << c.endpoint;
    for (const auto& e : requests) EXPECT_EQ(e["path"], c.target);
  }
}

TEST_F(ServiceTest, JournalRecordsPartsInOrderAndClears) {
  std::string token = sign_in();
  // The path exists for other methods, yet a POST to it is a 404 like an unknown path.
  ASSERT_EQ(post("/__control/journal", json::object()).status, 404);  // GET/DELETE only
  auto c = client();
  // Removes what was recorded before this point, the sign-in included, so that the upload below is
  // the single entry.
  ASSERT_EQ(c->Delete("/__control/journal")->status, 200);
  // The real clock, not the fixture's adjustable one: the journal stamps arrival in wall time.
  // Reading it before and after the upload brackets the stamp without assuming any speed.
  auto wall_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const auto sent_at = wall_ms();
  auto s = stream("/transcribe?stream=1&session_id=abc&language=ru",
                  upload(make_wav(8000), "final.wav", "casual", "abc"), token);
  ASSERT_EQ(s.status, 200);
  const auto answered_at = wall_ms();
  auto j = get("/__control/journal");
  ASSERT_EQ(j.body["requests"].size(), 1u) << j.text;
  const auto& e = j.body["requests"][0];
  ASSERT_TRUE(e["received_at_ms"].is_number_integer()) << j.text;
  EXPECT_GE(e["received_at_ms"].get<int64_t>(), sent_at);
  EXPECT_LE(e["received_at_ms"].get<int64_t>(), answered_at);
  EXPECT_EQ(e["method"], "POST");
  EXPECT_EQ(e["path"], "/transcribe?stream=1&session_id=abc&language=ru");
  // Headers are kept as they were sent, so the token appears in full.
  EXPECT_EQ(e["headers"]["Authorization"], "Bearer " + token);
  // The order is part of the check, because the service refuses parts that come out of order.
  // Plain fields are listed with an empty file name.
  EXPECT_EQ(e["parts"], json::parse(R"([{"name":"audio","filename":"final.wav"},
    {"name":"postprocess","filename":""},{"name":"style","filename":""},
    {"name":"client_request_id","filename":""}])"));
  ASSERT_EQ(c->Delete("/__control/journal")->status, 200);
  EXPECT_EQ(get("/__control/journal").body["requests"], json::array());
}

class NoControlTest : public test::ServiceFixture {
 protected:
  // Brings the service up without the control interface, in place of the fixture's usual start.
  void SetUp() override { start(false); }
};

TEST_F(NoControlTest, ControlInterfaceIsAbsentWithoutTheFlag) {
  for (const auto& path : {"/__control/journal", "/__control/mail?email=a@b.c"})
    EXPECT_EQ(get(path).status, 404) << path;
  EXPECT_EQ(post("/__control/transcripts", {{"texts", {"x"}}}).status, 404);
  EXPECT_EQ(post("/__control/faults", {{"endpoint", "/x"}, {"kind", "status"}}).status, 404);
  // With the interface on, an update without a package is refused with 400. A 404 here means that
  // the route itself is missing, not that the body was found wanting.
  EXPECT_EQ(post("/__control/update", {{"version", "9.0.0"}}).status, 404);
  // Nothing can be published: the manifest lists no update.
  EXPECT_EQ(get("/releases/latest/download/latest.json").body["version"], "0.0.0");
}

// ---- updates ------------------------------------------------------------------

TEST_F(ServiceTest, ServesTheUpdateTheControlInterfacePublishes) {
  const std::string manifest_path = "/releases/latest/download/latest.json";
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  // Built from what the kernel reports, since the service names the package after the machine it
  // runs on: on a 64-bit PC this gives "linux-x86_64".
  const std::string platform = std::string("linux-") + u.machine;
  const std::string package_path = "/releases/latest/download/tavrin-" + platform;

  // Nothing published: a manifest newer than no client, and no package.
  auto none = get(manifest_path);
  ASSERT_EQ(none.status, 200) << none.text;
  EXPECT_EQ(none.body, json::parse(R"({"version":"0.0.0","notes":null,"pub_date":null,
                                       "platforms":{}})"));
  auto missing = get(package_path);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["error"], "no update is published");

  // The process id keeps test runs at the same time from sharing a directory.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tavrin-service-update-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string bytes(300'000, '\0');
  // A varied pattern, so that lost, repeated or shifted bytes show. The first byte is zero and the
  // second is 0xDD (7919 >> 3 is 989, cut to one byte), so code that stops at a zero byte or
  // treats the file as text would be caught.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the service is asked to read it.
  std::ofstream(dir / "pkg", std::ios::binary).write(bytes.data(), bytes.size());

  struct Bad {
    json body;
    const char* error;
  };
  const std::string file = (dir / "pkg").string();
  // Each body lacks or spoils one field while the rest is valid, and the package file is readable,
  // so the error can come from that field alone.
  for (const Bad& c : {
           Bad{{{"package_path", file}, {"signature", "c2ln"}}, "missing field 'version'"},
           Bad{{{"version", ""}, {"package_path", file}, {"signature", "c2ln"}},
               "field 'version' must not be empty"},
           Bad{{{"version", "2.0.1"}, {"signature", "c2ln"}}, "missing field 'package_path'"},
           Bad{{{"version", "2.0.1"}, {"package_path", file}}, "missing field 'signature'"},
           Bad{{{"version", "2.0.1"}, {"package_path", file}, {"signature", "c2ln"}, {"notes", 3}},
               "field 'notes' must be a string"},
       }) {
    auto a = post("/__control/update", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.body["error"], c.error) << c.body;
  }
  // A directory is a case of its own: on Linux it can be opened like a file, and only the reading
  // fails.
  for (const std::string& unreadable : {(dir / "absent").string(), dir.string()}) {
    auto a = post("/__control/update",
                  {{"version", "2.0.1"}, {"package_path", unreadable}, {"signature", "c2ln"}});
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body["error"], "cannot read the package file " + unreadable);
  }
  EXPECT_EQ(get(manifest_path).body["version"], "0.0.0");  // a refused request publishes nothing

  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + package_path;
  auto published = post("/__control/update", {{"version", "2.0.1"},
                                              {"package_path", file},
                                              {"signature", "c2lnbmF0dXJl"},
                                              {"notes", "Faster paste"},
                                              {"pub_date", "2025-06-01T10:00:00Z"}});
  ASSERT_EQ(published.status, 200) << published.text;
  // The URL holds the port the service was given for this test, and the byte count tells the
  // caller that the whole file was read.
  EXPECT_EQ(published.body, json({{"ok", true}, {"url", url}, {"bytes", bytes.size()}}));
  // The file is read when published: a later change is not served.
  std::ofstream(dir / "pkg", std::ios::binary | std::ios::trunc) << "changed";

  auto listed = get(manifest_path);
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body,
            json({{"version", "2.0.1"},
                  {"notes", "Faster paste"},
                  {"pub_date", "2025-06-01T10:00:00Z"},
                  {"platforms", {{platform, {{"signature", "c2lnbmF0dXJl"}, {"url", url}}}}}}));
  auto package = client()->Get(package_path);
  ASSERT_TRUE(package);
  EXPECT_EQ(package->status, 200);
  EXPECT_EQ(package->get_header_value("Content-Type"), "application/octet-stream");
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both 300000-byte strings on a
  // mismatch.
  EXPECT_TRUE(package->body == bytes) << package->body.size() << " bytes";
  // Faults reach the package like any route.
  ASSERT_EQ(
      post("/__control/faults", {{"endpoint", package_path}, {"kind", "status"}, {"status", 503}})
          .status,
      200);
  // Without a count a fault is good for one request, so the second download succeeds.
  EXPECT_EQ(get(package_path).status, 503);
  EXPECT_EQ(get(package_path).status, 200);

  auto c = client();
  // Withdrawing the update returns both routes to where they started: no platform in the manifest
  // and no package.
  ASSERT_EQ(c->Delete("/__control/update")->status, 200);
  EXPECT_EQ(get(manifest_path).body["platforms"], json::object());
  EXPECT_EQ(get(package_path).status, 404);
  std::filesystem::remove_all(dir);
}

// ---- plan, quota, settings --------------------------------------------------

TEST_F(ServiceTest, BillingStatusShapeAndPlanActions) {
  std::string token = sign_in("pay@example.com");
  auto st = get("/billing/status", token);
  ASSERT_EQ(st.status, 200);
  EXPECT_EQ(st.body["plan"], "free");
  EXPECT_EQ(st.body["legacy_unlimited"], false);
  EXPECT_TRUE(st.body["active_until"].is_null());
  // Only the presence of these fields is checked here, so the test survives a change of the
  // allowances. The exact figures are checked in the quota tests and for the lite plan below.
  for (const char* k : {"used_audio_seconds", "monthly_audio_seconds", "daily_used_audio_seconds",
                        "daily_audio_seconds", "quota_human", "parallel_cap"})
    EXPECT_TRUE(st.body["quota"].contains(k)) << k;
  EXPECT_EQ(st.body["prices"],
            json({{"lite_monthly", 29900}, {"pro_monthly", 69900}, {"ultra_monthly", 149900}}));
  for (const char* k : {"available", "enabled", "kopeks_per_minute", "used_kopeks_this_month",
                        "monthly_cap_kopeks"})
    EXPECT_TRUE(st.body["payg"].contains(k)) << k;
  // Pay-as-you-go conflicts with the free plan. The same request succeeds below, after the account
  // has moved to the lite plan.
  EXPECT_EQ(post("/billing/payg/toggle", {{"enabled", true}}, token).status, 409);

  auto checkout = post("/billing/checkout", {{"plan", "pro_monthly"}}, token);
  ASSERT_EQ(checkout.status, 200);
  EXPECT_TRUE(checkout.body["redirectUrl"].get<std::string>().starts_with("https://"));
  EXPECT_EQ(post("/billing/checkout", {{"plan", "gold"}}, token).status, 400);

  // Sets the plan and the usage directly instead of uploading ten hours of audio. The seconds are
  // split as 36000, the lite plan's monthly allowance, plus 120 beyond it, and those two minutes
  // are what the 300 kopeks below are charged for.
  ASSERT_EQ(post("/__control/account", {{"email", "pay@example.com"},
                                        {"plan", "lite"},
                                        {"active_until_ms", 1767225600000},
                                        {"add_used_seconds", 36000 + 120}})
                .status,
            200);
  // The flag must be a JSON boolean; a string is refused and leaves the setting as it was.
  EXPECT_EQ(post("/billing/payg/toggle", {{"enabled", "yes"}}, token).status, 400);
  EXPECT_EQ(post("/billing/payg/toggle", {{"enabled", true}}, token).body,
            json({{"enabled", true}}));
  st = get("/billing/status", token);
  EXPECT_EQ(st.body["plan"], "lite");
  EXPECT_EQ(st.body["active_until"], "2026-01-01T00:00:00.000Z");
  // The lite plan has no daily cap, which is reported as null rather than as zero or a missing
  // field.
  EXPECT_TRUE(st.body["quota"]["daily_audio_seconds"].is_null());
  EXPECT_EQ(st.body["quota"]["parallel_cap"], 2);
  EXPECT_EQ(st.body["payg"]["enabled"], true);
  EXPECT_EQ(st.body["payg"]["used_kopeks_this_month"], 300);  // 2 min at 150
  // Over the monthly allowance, pay-as-you-go keeps it going.
  EXPECT_EQ(stream("/transcribe?stream=1", upload(make_wav(16000)), token).status, 200);
}

TEST_F(ServiceTest, PreflightAndCapCountTranscriptionsInFlight) {
  std::string token = sign_in();
  EXPECT_EQ(get("/api/quota/preflight", token).body,
            json({{"concurrent_cap", 1}, {"concurrent_used", 0}}));
  // A hanging transcription holds the free plan's only slot; the hang counts
  // from when it took the slot, and leaves time for the requests below on a
  // loaded machine.
  ASSERT_EQ(
      post("/__control/faults", {{"endpoint", "/transcribe"}, {"kind", "hang"}, {"delay_ms", 3000}})
          .status,
      200);
  // Written by the thread below and read only after join(), so it needs no lock. It is declared
  // first so that it outlives the thread.
  test::ServiceFixture::Stream held;
  // Between here and join() the checks must be EXPECT. An ASSERT would return from the test and
  // destroy a thread that is still joinable, which ends the whole process.
  std::thread slow([&] { held = stream("/transcribe?stream=1", upload(make_wav(8000)), token); });
  json used;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits until the service reports the slot as taken instead of sleeping for a guessed time.
  // `used` starts as null, which differs from 1, so the first round runs. The deadline keeps a
  // failure from turning into an endless loop.
  while (used != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    used = get("/api/quota/preflight", token).body["concurrent_used"];
  }
  EXPECT_EQ(used, 1);
  // Sent while the first upload hangs. The refusal names the current count and the cap, both 1 on
  // the free plan.
  auto second = stream("/transcribe?stream=1", upload(make_wav(8000)), token);
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(json::parse(second.body, nullptr, false),
            json({{"error", "concurrent_limit_reached"}, {"current", 1}, {"cap", 1}}));
  // Previews do not take a slot.
  auto c = client();
  httplib::MultipartFormDataItems items{{"audio", make_wav(8000), "partial.wav", "audio/wav"},
                                        {"postprocess", "false", "", ""}};
  EXPECT_EQ(c->Post("/transcribe?preview=1", bearer(token), items)->status, 200);
  slow.join();
  EXPECT_EQ(held.status, 200);
  // The slot is given back when the held transcription ends.
  EXPECT_EQ(get("/api/quota/preflight", token).body["concurrent_used"], 0);
}

TEST_F(ServiceTest, PreviewConfigWithNotice) {
  std::string token = sign_in();
  auto cfg = get("/preview-config", token);
  ASSERT_EQ(cfg.status, 200);
  for (const char* k :
       {"window_sec", "first_tick_sec", "fast_step_sec", "fast_until_sec", "tick_sec"})
    EXPECT_TRUE(cfg.body[k].is_number()) << k;
  EXPECT_TRUE(cfg.body["incremental_enabled"].is_boolean());
  // Without a notice the field is absent altogether, not null.
  EXPECT_FALSE(cfg.body.contains("notice"));
  json notice{{"id", "n1"},
              {"text", "Maintenance tonight"},
              {"action_label", "More"},
              {"action_url", "https://status.example/"},
              {"dismissible", false}};
  // Changes two settings in one request; both must show in the next answer, with the notice passed
  // through unchanged.
  ASSERT_EQ(post("/__control/preview-config", {{"notice", notice}, {"tick_sec", 5}}).status, 200);
  cfg = get("/preview-config", token);
  EXPECT_EQ(cfg.body["notice"], notice);
  EXPECT_EQ(cfg.body["tick_sec"], 5);
  // A notice has to be an object, so a bare string is refused.
  EXPECT_EQ(post("/__control/preview-config", {{"notice", "text"}}).status, 400);
}

TEST_F(ServiceTest, DictionaryStatuses) {
  std::string token = sign_in();
  EXPECT_EQ(get("/dictionary", token).body, json({{"terms", json::array()}}));
  // The term is stored trimmed, and the answer to an addition is the full list after it.
  EXPECT_EQ(post("/dictionary", {{"term", "  Kubernetes "}}, token).body,
            json({{"terms", {"Kubernetes"}}}));
  EXPECT_EQ(post("/dictionary", {{"term", "Таврин"}}, token).body,
            json({{"terms", {"Kubernetes", "Таврин"}}}));
  struct Case {
    json term;
    int status;
    const char* error;
  };
  // The statuses separate the causes: 409 for a term already there, 422 for text that does not
  // qualify as a term, and 400 for a value that is not text. The tab sits inside the word, where
  // trimming does not remove it.
  for (const Case& c :
       {Case{"Kubernetes", 409, "term already in dictionary"}, Case{"   ", 422, "term is empty"},
        Case{"tab\there", 422, "term contains control characters"},
        Case{std::string(65, 'a'), 422, "term is longer than 64 characters"},
        Case{42, 400, "field 'term' must be a string"}}) {
    auto a = post("/dictionary", {{"term", c.term}}, token);
    EXPECT_EQ(a.status, c.status) << c.term;
    EXPECT_EQ(a.body["error"], c.error);
  }
  // Sent as raw bytes, because the JSON library refuses to serialise a string that is not valid
  // UTF-8. The service has to reject such a body while parsing it.
  EXPECT_EQ(post_raw("/dictionary", "{\"term\":\"\xff\xfe\"}", token).body["error"],
            "malformed JSON body");
  EXPECT_EQ(post("/dictionary", {{"term", std::string(64, 'a')}}, token).status, 200);
  // 64 letters of two bytes each make 128 bytes. A limit that counted bytes would refuse this
  // term.
  std::string cyrillic64;
  for (int i = 0; i < 64; ++i) cyrillic64 += "ж";  // characters are counted, not bytes
  EXPECT_EQ(post("/dictionary", {{"term", cyrillic64}}, token).status, 200);
  // Four terms were stored by now: Kubernetes, Таврин, the 64 Latin letters and the 64 Cyrillic
  // ones. The two removals leave three and then two, and none of the refused terms may be among
  // them.
  EXPECT_EQ(del("/dictionary", {{"term", cyrillic64}}, token).body["terms"].size(), 3u);
  EXPECT_EQ(del("/dictionary", {{"term", "Kubernetes"}}, token).body["terms"].size(), 2u);
  auto missing = del("/dictionary", {{"term", "Kubernetes"}}, token);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["error"], "term not in dictionary");
}

TEST_F(ServiceTest, DictionaryHoldsAHundredTerms) {
  std::string token = sign_in();
  // The names t0 to t99 are distinct, so none is refused as a duplicate and the list ends up with
  // exactly a hundred.
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(post("/dictionary", {{"term", "t" + std::to_string(i)}}, token).status, 200) << i;
  auto full = post("/dictionary", {{"term", "t100"}}, token);
  EXPECT_EQ(full.status, 422);
  EXPECT_EQ(full.body["error"], "dictionary is full");
  EXPECT_EQ(get("/dictionary", token).body["terms"].size(), 100u);
  // The cap applies to what is stored now, not to what was ever added: one removal makes room for
  // the term refused above.
  ASSERT_EQ(del("/dictionary", {{"term", "t0"}}, token).status, 200);
  EXPECT_EQ(post("/dictionary", {{"term", "t100"}}, token).status, 200);
}

TEST_F(ServiceTest, NormalizeRewritesPerStyle) {
  std::string token = sign_in();
  // "casual" lowers the capital and adds no period, while "clean" below does the opposite at both
  // ends of the text.
  EXPECT_EQ(post("/normalize", {{"text", "hello World"}, {"style", "casual"}}, token).body,
            json({{"text", "hello world"}}));
  EXPECT_EQ(post("/normalize", {{"text", "hello"}, {"style", "clean"}}, token).body["text"],
            "Hello.");
  EXPECT_EQ(post("/normalize", {{"text", "x"}, {"style", "loud"}}, token).status, 400);
  EXPECT_EQ(post("/normalize", {{"style", "clean"}}, token).body["error"], "missing field 'text'");
}

// ---- support ----------------------------------------------------------------

TEST_F(ServiceTest, SupportRoundTrip) {
  std::string token = sign_in();
  // A subject of blanks is empty once trimmed and is refused.
  EXPECT_EQ(post("/api/support", {{"subject", " "}, {"body", "x"}}, token).status, 400);
  auto created = post("/api/support", {{"subject", " Mic "}, {"body", "It is silent"}}, token);
  ASSERT_EQ(created.status, 200) << created.text;
  auto list = get("/api/support/me", token);
  ASSERT_EQ(list.body["tickets"].size(), 1u);
  // A copy, so that the ticket's fields stay usable after later requests.
  const json t = list.body["tickets"][0];
  EXPECT_EQ(t["subject"], "Mic");
  EXPECT_EQ(t["status"], "open");
  EXPECT_EQ(t["body"], "It is silent");
  EXPECT_EQ(t["created_at"], "2025-01-01T00:00:00.000Z");
  std::string id = std::to_string(t["id"].get<std::int64_t>());

  // The fixture's clock stands still until a test moves it, which lets the test expect exact
  // times: one minute on from midnight gives 00:01:00.000.
  now_ms_ += 60000;
  auto reply = post("/api/support/" + id + "/reply", {{"body", "Still silent"}}, token);
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body["reply"]["body"], "Still silent");
  EXPECT_EQ(reply.body["reply"]["created_at"], "2025-01-01T00:01:00.000Z");
  EXPECT_EQ(post("/api/support/" + id + "/reply", {{"body", std::string(10001, 'x')}}, token)
                .body["error"],
            "reply is longer than 10000 characters");
  EXPECT_EQ(
      post("/api/support/" + id + "/reply", {{"body", std::string(10000, 'x')}}, token).status,
      200);
  ASSERT_EQ(post("/__control/support/reply", {{"ticket_id", t["id"]}, {"body", "Try another port"}})
                .status,
            200);
  auto thread = get("/api/support/" + id, token);
  ASSERT_EQ(thread.status, 200);
  // The staff reply above gave no status, and the reply alone moved the ticket from open to
  // in_progress.
  EXPECT_EQ(thread.body["ticket"]["status"], "in_progress");
  // The first reply, the one of exactly 10000 characters and the staff one. The reply that was one
  // character too long left nothing behind. The sender flag comes as the number 0 or 1, not as a
  // boolean.
  ASSERT_EQ(thread.body["replies"].size(), 3u);
  EXPECT_EQ(thread.body["replies"][0]["is_admin"], 0);
  EXPECT_EQ(thread.body["replies"][2]["is_admin"], 1);
  EXPECT_EQ(thread.body["replies"][2]["body"], "Try another port");

  // Tickets of one account are not found by another; unknown ids are 404.
  std::string other = sign_in("other@example.com");
  // A ticket of someone else, an id that does not exist and one that is not a number look alike
  // from outside, so the answer does not reveal that the first ticket exists.
  for (const auto& path :
       {"/api/support/" + id, std::string("/api/support/999"), std::string("/api/support/abc")})
    EXPECT_EQ(get(path, other).status, 404) << path;
  EXPECT_EQ(post("/api/support/" + id + "/reply", {{"body", "hi"}}, other).status, 404);
  // A closed ticket takes no replies.
  ASSERT_EQ(post("/__control/support/reply",
                 {{"ticket_id", t["id"]}, {"body", "Closing"}, {"status", "closed"}})
                .status,
            200);
  // The account that owns the ticket is refused, so the 409 is about the closed state and not
  // about access.
  EXPECT_EQ(post("/api/support/" + id + "/reply", {{"body", "wait"}}, token).status, 409);
}

TEST_F(ServiceTest, SupportRequestLimitsCountCharacters) {
  std::string token = sign_in();
  // "ё" is two bytes: the limits count characters, after trimming.
  auto many = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "ё";
    return s;
  };
  struct Case {
    std::string subject, body;
    int status;
    std::string error;
  };
  // many(200) is 400 bytes and passes, so characters are counted. The second row is 202 characters
  // long before trimming and passes too, so the blanks are removed before counting. Each limit is
  // tried at its exact value and one above it.
  const Case cases[] = {
      {many(200), "x", 200, ""},
      {" " + many(200) + " ", "x", 200, ""},
      {many(201), "x", 400, "subject is longer than 200 characters"},
      {"s", many(10000), 200, ""},
      {"s", many(10001), 400, "body is longer than 10000 characters"},
      {"s", " \n\t ", 400, "subject and body are required"},
  };
  std::size_t stored = 0;
  for (const auto& c : cases) {
    auto r = post("/api/support", {{"subject", c.subject}, {"body", c.body}}, token);
    EXPECT_EQ(r.status, c.status) << c.subject.size() << "/" << c.body.size();
    if (c.status == 200) {
      ++stored;
      EXPECT_EQ(r.body["ticket"]["status"], "open");
    } else {
      EXPECT_EQ(r.body["error"], c.error);
    }
  }
  // Three of the rows are accepted. The list must hold just as many tickets, which shows that a
  // refused request stores nothing.
  EXPECT_EQ(get("/api/support/me", token).body["tickets"].size(), stored);
  EXPECT_EQ(post("/api/support", {{"subject", 5}, {"body", "x"}}, token).body["error"],
            "field 'subject' must be a string");
  EXPECT_EQ(post("/api/support", {{"subject", "s"}, {"body", "x"}}).status, 401);
}

TEST_F(ServiceTest, ControlSetsStatusAndRepliesOnlyFromValidFields) {
  std::string token = sign_in();
  auto created = post("/api/support", {{"subject", "Mic"}, {"body", "Silent"}}, token);
  ASSERT_EQ(created.status, 200) << created.text;
  // Kept as a JSON value so that it goes back in the control requests as the same number. The path
  // below needs its digits as text.
  const json id = created.body["ticket"]["id"];
  std::string path = "/api/support/" + std::to_string(id.get<std::int64_t>());
  // Reads the ticket through the account's own route and packs its status and number of replies
  // into one pair, so that a single comparison shows whether anything changed.
  auto state = [&] {
    auto thread = get(path, token);
    return std::pair{thread.body["ticket"]["status"].get<std::string>(),
                     thread.body["replies"].size()};
  };

  // Refused requests change nothing.
  struct Refused {
    json body;
    int status;
    std::string error;
  };
  // Several rows pair one bad field with a good one, for instance a blank reply with the valid
  // status "closed". The whole request must be refused, and the check after the loop would notice
  // a status or a reply that was applied on its own.
  const Refused refused[] = {
      {{{"ticket_id", id}, {"body", "Hi"}, {"status", "pending"}},
       400,
       "status must be open, in_progress or closed"},
      {{{"ticket_id", id}, {"body", "Hi"}, {"status", 2}}, 400, "field 'status' must be a string"},
      {{{"ticket_id", id}}, 400, "give a reply body, a status or both"},
      {{{"ticket_id", id}, {"body", "  "}, {"status", "closed"}}, 400, "reply is empty"},
      {{{"ticket_id", id}, {"body", std::string(10001, 'x')}},
       400,
       "reply is longer than 10000 characters"},
      {{{"ticket_id", "1"}, {"body", "Hi"}}, 400, "field 'ticket_id' must be an integer"},
      {{{"ticket_id", 999}, {"body", "Hi"}}, 404, "ticket not found"},
  };
  for (const auto& r : refused) {
    auto out = post("/__control/support/reply", r.body);
    EXPECT_EQ(out.status, r.status) << r.body.dump();
    EXPECT_EQ(out.body["error"], r.error) << r.body.dump();
  }
  EXPECT_EQ(state(), std::pair(std::string("open"), std::size_t{0}));

  // A status alone, then a staff reply with a status, then a reply alone.
  auto closed = post("/__control/support/reply", {{"ticket_id", id}, {"status", "closed"}});
  ASSERT_EQ(closed.status, 200) << closed.text;
  // With no reply in the request, the answer has no reply field either.
  EXPECT_FALSE(closed.body.contains("reply"));
  EXPECT_EQ(closed.body["ticket"]["status"], "closed");
  EXPECT_EQ(state(), std::pair(std::string("closed"), std::size_t{0}));

  // Moves the clock so that the update time below can be told from the time the ticket was
  // created.
  now_ms_ += 60000;
  auto reopened = post("/__control/support/reply",
                       {{"ticket_id", id}, {"body", "Reopened"}, {"status", "open"}});
  ASSERT_EQ(reopened.status, 200) << reopened.text;
  EXPECT_EQ(
      reopened.body["reply"],
      json({{"is_admin", 1}, {"created_at", "2025-01-01T00:01:00.000Z"}, {"body", "Reopened"}}));
  // The status given in the request wins over the in_progress that a staff reply sets by itself,
  // as the bare reply further down shows. Staff can also write to a closed ticket, which an
  // account cannot.
  EXPECT_EQ(reopened.body["ticket"]["status"], "open");
  EXPECT_EQ(reopened.body["ticket"]["updated_at"], "2025-01-01T00:01:00.000Z");
  // Reopened, the ticket accepts the account's replies again.
  EXPECT_EQ(post(path + "/reply", {{"body", "Thanks"}}, token).status, 200);

  auto answered = post("/__control/support/reply", {{"ticket_id", id}, {"body", "Fixed"}});
  ASSERT_EQ(answered.status, 200);
  EXPECT_EQ(answered.body["ticket"]["status"], "in_progress");
  auto thread = get(path, token);
  ASSERT_EQ(thread.body["replies"].size(), 3u);
  std::vector<std::pair<int, std::string>> replies;
  for (const auto& r : thread.body["replies"])
    replies.emplace_back(r["is_admin"].get<int>(), r["body"].get<std::string>());
  // The clock has not moved between these three replies, so their times are equal. They must still
  // come back in the order they were written.
  EXPECT_EQ(replies, (std::vector<std::pair<int, std::string>>{
                         {1, "Reopened"}, {0, "Thanks"}, {1, "Fixed"}}));
}

// ---- CORS and bad input --------------------------------------------------------

TEST_F(ServiceTest, CorsPreflightAllowsOnlyTheAppOriginAndClientHeaders) {
  auto c = client();
  // The preflight names a header in lower case and the service answers with its full fixed list.
  // Header names are compared without regard to case.
  auto pre = c->Options("/transcribe?stream=1",
                        {{"Origin", "tavrin-app://localhost"},
                         {"Access-Control-Request-Method", "POST"},
                         {"Access-Control-Request-Headers", "authorization,x-device-id"}});
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 204);
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), "tavrin-app://localhost");
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Headers"),
            "Authorization, Content-Type, X-App-Version, X-Platform, X-OS-Version, X-Arch, "
            "X-Device-Model, X-Device-Id, X-Locale");
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
  // A foreign origin gets an answer without the allowing header, and that absence is what makes a
  // browser withhold the answer from the page.
  auto foreign = c->Options("/dictionary", {{"Origin", "https://evil.example"}});
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(foreign->has_header("Access-Control-Allow-Origin"));
  // Real answers, errors included, carry the origin too.
  auto denied = c->Get("/billing/status", {{"Origin", "tavrin-app://localhost"}});
  ASSERT_TRUE(denied);
  // On a refusal the header matters just as much: without it the app's page could not read the
  // status or the error text.
  EXPECT_EQ(denied->status, 401);
  EXPECT_EQ(denied->get_header_value("Access-Control-Allow-Origin"), "tavrin-app://localhost");
}

TEST_F(ServiceTest, BadRequestsGetErrorTextsAndTheServiceStaysUp) {
  std::string token = sign_in();
  struct Case {
    std::string path;
    std::string body;
    int status;
    const char* error;
  };
  // The 1.1 million blanks are not valid JSON either, yet the answer is 413, so the size is
  // checked before the body is parsed. The empty body counts as malformed, not as an empty object.
  for (const Case& c : {
           Case{"/auth/check-email", "{not json", 400, "malformed JSON body"},
           Case{"/auth/check-email", "[1,2]", 400, "JSON body must be an object"},
           Case{"/auth/check-email", "{}", 400, "missing field 'email'"},
           Case{"/auth/check-email", R"({"email":5})", 400, "field 'email' must be a string"},
           Case{"/auth/request", R"({"email":"no-at-sign"})", 400, "invalid e-mail address"},
           Case{"/auth/verify", R"({"email":"a@b.c"})", 400, "missing field 'code'"},
           Case{"/dictionary", std::string(1100000, ' '), 413, "request body too large"},
           Case{"/normalize", "", 400, "malformed JSON body"},
           Case{"/nowhere", "{}", 404, "not found"},
           Case{"/__control/faults", R"({"endpoint":"/x","kind":"status","status":"x"})", 400,
                "a field of the request has the wrong type"},
       }) {
    auto a = post_raw(c.path, c.body, token);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body.substr(0, 20);
    EXPECT_EQ(a.body, json({{"error", c.error}})) << c.path;
  }
  // Audio above the 64 MiB limit.
  auto c = client(5000);
  auto big = c->Post("/transcribe?stream=1", bearer(token), std::string((64u << 20) + 1, 'x'),
                     "multipart/form-data; boundary=x");
  // The service may answer and close while the client is still sending 64 MiB and one byte. The
  // client may then fail to send and have no answer to show. In that case the request after this
  // is what proves the service still works.
  if (big) {
    EXPECT_EQ(big->status, 413);
  }
  EXPECT_EQ(get("/dictionary", token).status, 200);
}

// ---- bodies without a length, silent connections ----------------------------

// Resident and peak resident memory of this process, in bytes.
struct Memory {
  std::size_t rss = 0;
  std::size_t peak = 0;
};
Memory memory() {
  Memory m;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The value follows the six characters of the label as blanks, digits and "kB". stoull skips
    // the blanks and stops at the unit, and the factor turns kibibytes into bytes.
    if (line.starts_with("VmRSS:")) m.rss = std::stoull(line.substr(6)) * 1024;
    if (line.starts_with("VmHWM:")) m.peak = std::stoull(line.substr(6)) * 1024;
  }
  return m;
}

class SmallUploadLimitTest : public test::ServiceFixture {
 protected:
  // 4 MiB, small enough that the 200 MiB body below exceeds it fifty times over, and large enough
  // for a normal short upload.
  static constexpr std::size_t kLimit = 4u << 20;
  void SetUp() override { start(true, kLimit); }
};

TEST_F(SmallUploadLimitTest, ChunkedBodiesAreHeldToTheLimitAsTheyAreRead) {
  std::string token = sign_in();
  // Ends without the blank line that closes the headers, so each exchange below can add a header
  // of its own first.
  const std::string head =
      "POST /transcribe?stream=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Authorization: Bearer " +
      token +
      "\r\n"
      "Content-Type: multipart/form-data; boundary=" +
      kBoundary +
      "\r\n"
      "Transfer-Encoding: chunked\r\n";
  // An oversized audio part is refused once the limit is passed, not at the end.
  constexpr std::size_t kBody = 200u << 20;
  // Opens the audio part but does not close it. The body that follows belongs to this one part, so
  // the limit has to take effect in the middle of a part.
  const std::string audio_head = std::string("--") + kBoundary +
                                 "\r\nContent-Disposition: form-data; name=\"audio\"; "
                                 "filename=\"final.wav\"\r\n\r\n";
  {
    // The temporary stream closes at the end of the statement, so the reset has taken effect
    // before the first reading is taken.
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts anew
    const Memory before = memory();
    auto big = chunked_exchange(head + "\r\n", audio_head, kBody);
    const Memory after = memory();
    EXPECT_TRUE(big.answer.starts_with("HTTP/1.1 413 ")) << big.answer.substr(0, 200);
    EXPECT_NE(big.answer.find(R"({"error":"request body too large"})"), std::string::npos);
    // The bound is 100 MiB against a limit of 4 MiB. The wide margin allows for data already under
    // way in socket buffers when the refusal comes.
    EXPECT_LT(big.sent, kBody / 2) << "read to its end";
    // Measures from the memory in use before the exchange to the highest point since, so a body
    // that was collected and then released is still noticed.
    EXPECT_LT(after.peak - before.rss, kBody / 2) << "held in memory";
  }
  // A chunked upload within the limit is served as usual.
  auto small = chunked_exchange(head + "Connection: close\r\n\r\n",
                                multipart_body(upload(make_wav(16000))), 0);
  EXPECT_TRUE(small.answer.starts_with("HTTP/1.1 200 OK\r\n")) << small.answer.substr(0, 200);
  // The fields stand in this order because the JSON library sorts object keys. The capital and the
  // period come from the "clean" style; previews give the same sentence without them.
  EXPECT_NE(small.answer.find(R"({"text":"Received 1.0 seconds of audio.","type":"done"})"),
            std::string::npos)
      << small.answer;
  // Elsewhere a body needs a Content-Length: the library would read any other whole.
  for (const std::string& request : {
           std::string("POST /dictionary HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ") +
               token +
               "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
               "2\r\n{}\r\n0\r\n\r\n",
           std::string("POST /auth/check-email HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Connection: close\r\n\r\n{}"),
       }) {
    // The first request is chunked and the second names no length at all. Both must get the same
    // 411, on a route with a session and on one without.
    auto got = raw_exchange(request);
    ASSERT_TRUE(got) << request;
    EXPECT_TRUE(got->starts_with("HTTP/1.1 411 ")) << *got;
    EXPECT_TRUE(got->ends_with(R"({"error":"request body needs a Content-Length"})")) << *got;
  }
  EXPECT_EQ(get("/dictionary", token).status, 200);
}

// Each open connection holds a worker until its first request or the
// keep-alive timeout: hundreds of silent ones must not starve the others.
TEST_F(ServiceTest, ASecondServiceOnAPortInUseFailsToBind) {
  Options opt;
  opt.port = port_;
  const auto db = std::filesystem::temp_directory_path() /
                  ("tavrin-service-second-" + std::to_string(::getpid()) + ".db");
  // A database file of its own, so that the occupied port is the only thing the second service
  // shares with the first.
  opt.db_path = db.string();
  opt.fast_password_hash = true;
  auto second = Service::create(opt);
  // Creating the service succeeds; the port conflict shows up in bind() alone.
  ASSERT_TRUE(second) << second.error();
  auto bound = (*second)->bind();
  ASSERT_FALSE(bound) << "bound " << *bound;
  EXPECT_EQ(bound.error(), "cannot bind 127.0.0.1:" + std::to_string(port_));
  // Destroys the second service first, so that its database is closed before the file is removed.
  second->reset();
  std::filesystem::remove(db);
  // The first still answers.
  EXPECT_EQ(get("/dictionary", sign_in()).status, 200);
}

TEST_F(ServiceTest, AnswersWhileManyConnectionsStaySilent) {
  // Keeps the connections open until the end of the test, when the descriptors are closed with the
  // vector. Nothing is sent on them.
  std::vector<UniqueFd> silent;
  for (int i = 0; i < 300; ++i) {
    silent.push_back(connect_socket());
    ASSERT_TRUE(silent.back()) << "connection " << i;
  }
  // Generous: only a worker stuck behind the silent connections would take this long.
  auto answer = answer_of(
      client(15000)->Post("/auth/check-email", R"({"email":"a@b.c"})", "application/json"));
  EXPECT_EQ(answer.status, 200);
}

}  // namespace
}  // namespace tavrin::service
