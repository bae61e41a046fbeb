// The text-insertion commands against the fake accessibility interface,
// clipboard and keys.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "accessibility/capture.h"
#include "commands/commands.h"
#include "platform/fake/fake_accessibility.h"
#include "platform/fake/fake_app.h"
#include "platform/fake/fake_clipboard.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_keys.h"
#include "state/app_state.h"
#include "testing/fake_context.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using platform::fake::FakeAccessibility;
using platform::fake::FakeField;

// The answer when no target is stored under the id, whether none was captured or an earlier insert
// used it up. The j delimiter is needed because the text contains a closing parenthesis followed
// by a quote, which would end a plain raw string.
const char* const kNotFound =
    R"j({"success":false,"reason":"target not found (recording may have been cancelled)"})j";

// Repeats the whole unit, so a multi-byte character stays intact and n counts characters, not
// bytes: 800 copies of the four-byte emoji make 3200 bytes.
std::string repeat(const std::string& unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// gtest builds a new fixture for each test, so the target map, the fake fields and the ledger
// start fresh. The helpers run the commands through one context, while state_ and ax_ stay
// reachable for steering the focus and looking behind the answers.
class InsertCommandsTest : public ::testing::Test {
 protected:
  // The members' initialisers have already run here, so the context gets the same two objects the
  // tests inspect. No field is focused yet; a test must set ax_->focused before a capture can
  // store anything.
  InsertCommandsTest() {
    fx_.state = state_;
    fx_.accessibility = ax_;
    ax_->fields[1] = FakeField{4242, "Заметки — Editor", "", 0};
    ax_->fields[2] = FakeField{77, "Terminal", "", 0};
  }
  // Records a failed answer as a non-fatal test failure and returns an empty string, so the test
  // goes on without dereferencing an error.
  std::string ok(const commands::Answer& a) {
    EXPECT_TRUE(a) << a.error();
    return a ? *a : "";
  }
  std::string capture(const std::string& id) { return ok(commands::capture_target(ctx(), id)); }
  std::string insert(const std::string& id, const std::string& text) {
    return ok(commands::direct_insert_to_target(ctx(), id, text));
  }
  size_t stored() { return lock_or_die(state_->targets)->size(); }
  int released(int field) { return ax_->ledger->released[field]; }

  Context& ctx() { return fx_.context(); }

  fakes::FakeContext fx_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::shared_ptr<FakeAccessibility> ax_ = std::make_shared<FakeAccessibility>();
};

TEST_F(InsertCommandsTest, CaptureAnswersPidAndTitleOfTheFocusedField) {
  // An unreadable pid is answered as 0 and an unreadable title as an empty string, the same as a
  // title that is really empty. A null pid is kept for the case where nothing has the focus.
  const struct {
    std::optional<int32_t> pid;
    std::optional<std::string> title;
    const char* answer;
  } cases[] = {
      {4242, "Заметки — Editor",
       R"({"request_id":"r","pid":4242,"window_title":"Заметки — Editor"})"},
      {std::nullopt, "T", R"({"request_id":"r","pid":0,"window_title":"T"})"},
      {9, std::nullopt, R"({"request_id":"r","pid":9,"window_title":""})"},
      {9, "", R"({"request_id":"r","pid":9,"window_title":""})"},
  };
  ax_->focused = 1;
  for (const auto& c : cases) {
    ax_->fields[1].pid = c.pid;
    ax_->fields[1].window_title = c.title;
    EXPECT_EQ(capture("r"), c.answer);
    EXPECT_EQ(stored(), 1u);  // stored even when pid or title are unreadable
  }
}

TEST_F(InsertCommandsTest, NothingFocusedAnswersNullPidAndStoresNothing) {
  EXPECT_EQ(capture("r"), R"({"request_id":"r","pid":null,"window_title":""})");
  EXPECT_EQ(stored(), 0u);
  EXPECT_EQ(insert("r", "hi"), kNotFound);

  // An entry already stored under the id stays.
  ax_->focused = 1;
  capture("r");
  ax_->focused.reset();
  EXPECT_EQ(capture("r"), R"({"request_id":"r","pid":null,"window_title":""})");
  EXPECT_EQ(insert("r", "hi"), R"({"success":true,"reason":null})");
  EXPECT_EQ(ax_->fields[1].text, "hi");
}

TEST_F(InsertCommandsTest, EveryElementIsReleasedExactlyOnce) {
  ax_->focused = 1;
  capture("r");
  ax_->focused = 2;
  capture("r");  // replaces: the first element goes now
  EXPECT_EQ(released(1), 1);
  EXPECT_EQ(released(2), 0);
  // Field 2 is now held twice, under r and under other, and each hold is a separate element to
  // release: the cancel brings its count to 1, the insert to 2.
  capture("other");
  EXPECT_EQ(ok(commands::cancel_target(ctx(), "r")), "null");
  EXPECT_EQ(released(2), 1);
  EXPECT_EQ(stored(), 1u);
  EXPECT_EQ(ok(commands::cancel_target(ctx(), "r")), "null");  // gone already: nothing happens
  EXPECT_EQ(ok(commands::cancel_target(ctx(), "never")), "null");
  EXPECT_EQ(released(2), 1);
  insert("other", "x");
  EXPECT_EQ(released(2), 2);
  EXPECT_EQ(stored(), 0u);
  EXPECT_EQ(ax_->ledger->handed_out, ax_->ledger->released);
}

TEST_F(InsertCommandsTest, DirectInsertUsesTheTargetOnce) {
  ax_->focused = 1;
  capture("r");
  ax_->focused = 2;  // the focus has moved on: the captured field still gets the text
  EXPECT_EQ(insert("r", "Привет"), R"({"success":true,"reason":null})");
  EXPECT_EQ(ax_->fields[1].text, "Привет");
  EXPECT_EQ(ax_->fields[2].text, "");
  EXPECT_EQ(insert("r", "again"), kNotFound);
  EXPECT_EQ(released(1), 1);
}

TEST_F(InsertCommandsTest, DirectInsertFailuresConsumeTheTarget) {
  // The limit counts code points and includes 800 itself; a longer text is turned down and leaves
  // the field unchanged. attempted says whether the write is expected to reach the field. refusal
  // is the code the fake returns for it, 0 meaning success, and the other codes appear unchanged
  // in the answer.
  const struct {
    std::string text;
    platform::AxCode refusal;
    const char* answer;
    bool attempted;
  } cases[] = {
      {repeat("a", 800), 0, R"({"success":true,"reason":null})", true},
      {repeat("a", 801), 0,
       R"({"success":false,"reason":"ax_text_too_long: 801 chars > 800 limit, use clipboard"})",
       false},
      // Two UTF-16 units each, one code point each.
      {repeat("😀", 800), 0, R"({"success":true,"reason":null})", true},
      {repeat("ж", 801), 0,
       R"({"success":false,"reason":"ax_text_too_long: 801 chars > 800 limit, use clipboard"})",
       false},
      {"x", -25205,
       R"j({"success":false,"reason":"AXSetAttributeValue(AXSelectedText) returned AXError(-25205)"})j",
       true},
      {"x", -1,
       R"j({"success":false,"reason":"AXSetAttributeValue(AXSelectedText) returned AXError(-1)"})j",
       true},
  };
  ax_->focused = 1;
  for (const auto& c : cases) {
    // Each round needs a new capture because the insert below uses up the target, even when it
    // fails. The field is cleared so that text from an earlier round cannot pass for this one's.
    capture("r");
    ax_->fields[1].text.clear();
    ax_->fields[1].refusal = c.refusal;
    EXPECT_EQ(insert("r", c.text), c.answer);
    EXPECT_EQ(ax_->fields[1].text, c.attempted && c.refusal == 0 ? c.text : "");
    EXPECT_EQ(stored(), 0u);
    EXPECT_EQ(insert("r", "x"), kNotFound);
  }
  EXPECT_EQ(ax_->ledger->handed_out, ax_->ledger->released);
}

TEST(CodePoints, CountsScalarValuesNotBytesNorUtf16Units) {
  // The Cyrillic word has 8 bytes but counts 4, and the emoji has 4 bytes and two UTF-16 units but
  // counts 1. The accented letter counts 2, since the combining mark is a code point of its own,
  // even though a reader sees one character.
  const struct {
    const char* text;
    size_t count;
  } cases[] = {
      {"", 0},       {"abc", 3},     {"ёжик", 4},
      {"😀", 1},      {"e\u0301", 2},  // a letter with a combining accent
      {"日本語", 3},
  };
  for (const auto& c : cases)
    EXPECT_EQ(accessibility::count_code_points(c.text), c.count) << c.text;
}

TEST_F(InsertCommandsTest, TheMapLockIsNeverHeldAcrossAccessibilityCalls) {
  std::vector<std::string> held_during;
  std::vector<std::future<void>> probes;
  ax_->ledger->on_call = [&](const std::string& call) {
    // Another thread takes the lock while this call runs: it gets it unless
    // we hold it (10 s is long enough to start a thread on a loaded machine).
    auto probe = std::async(std::launch::async, [&] { (void)state_->targets.lock(); });
    if (probe.wait_for(10s) == std::future_status::timeout) held_during.push_back(call);
    // The future must outlive the hook: the destructor of a std::async future waits for its
    // thread, which would hang here if the command still held the lock the probe wants.
    probes.push_back(std::move(probe));
  };
  ax_->focused = 1;
  capture("r");
  ax_->focused = 2;
  capture("r");  // replacement releases the first element
  commands::cancel_target(ctx(), "r");
  capture("r");
  commands::direct_insert_to_target(ctx(), "r", "x");
  for (auto& p : probes) p.wait();
  // Guards against a hook that was hardly called, which would leave held_during empty without
  // proving anything.
  EXPECT_GE(probes.size(), 10u);
  EXPECT_TRUE(held_during.empty()) << held_during.front();
}

TEST_F(InsertCommandsTest, TrustQueriesAskWithoutAndWithThePrompt) {
  EXPECT_EQ(ok(commands::check_accessibility(ctx())), "false");
  // The fake may now grant trust, but only in reply to a prompt. check_accessibility asks without
  // one and so still answers false; request_accessibility prompts, and the check after it sees the
  // grant.
  ax_->prompt_grants = true;
  EXPECT_EQ(ok(commands::check_accessibility(ctx())), "false");
  EXPECT_EQ(ok(commands::request_accessibility(ctx())), "true");
  EXPECT_EQ(ok(commands::check_accessibility(ctx())), "true");
  EXPECT_EQ(ax_->trust_queries, (std::vector<bool>{false, false, true, false}));
}

TEST_F(InsertCommandsTest, TheTrustLineIsWrittenOnceWithoutPrompt) {
  for (bool trusted : {false, true}) {
    ax_->is_trusted = trusted;
    ax_->prompt_grants = !trusted;  // a prompt would change the answer
    ax_->trust_queries.clear();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(commands::log_accessibility_trust(ctx()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string("[perms] accessibility trusted: ") + (trusted ? "true" : "false") + "\n");
    EXPECT_EQ(ax_->trust_queries, std::vector<bool>{false});
  }
}

TEST(InsertCommandsPaste, PasteAndClipboardSetReachTheirBackends) {
  fakes::FakeContext fx;
  auto clock = std::make_shared<platform::fake::FakeClock>();
  auto clipboard = std::make_shared<platform::fake::FakeClipboard>();
  auto keys = std::make_shared<platform::fake::FakeKeys>(clock.get());
  fx.clipboard = clipboard;
  fx.keys = keys;
  fx.clock = clock;
  Context& ctx = fx.context();

  ASSERT_EQ(commands::clipboard_set(ctx, "set only"), "null");
  EXPECT_EQ(keys->sources, 0);
  // The hook changes the content before a read, so the paste finds something other than what it
  // wrote. Ending with the pasted text shows that it was written again afterwards.
  clipboard->before_read = [](platform::fake::FakeClipboard& c) { c.content = "other"; };
  ASSERT_EQ(commands::paste(ctx, "pasted"), "null");
  EXPECT_EQ(clipboard->content, "pasted");
  EXPECT_EQ(clock->elapsed(), 544ms);  // the injected clock ran the loop
  EXPECT_EQ(keys->log.size(), 4u);

  keys->create_error = "no display";
  auto r = commands::paste(ctx, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "CGEventSource::new failed");
}

// A paste whose keystroke path waits for the desktop's consent answers
// later: the text is on the clipboard at once, the pages hear that it waits,
// the keystroke and the answer come with the consent, and a second paste
// meanwhile is not held back.
TEST(InsertCommandsPaste, APasteWaitingForConsentAnswersWhenTheDesktopDoes) {
  fakes::FakeContext fx;
  auto clock = std::make_shared<platform::fake::FakeClock>();
  auto clipboard = std::make_shared<platform::fake::FakeClipboard>();
  auto keys = std::make_shared<platform::fake::FakeKeys>(clock.get());
  fx.clipboard = clipboard;
  fx.keys = keys;
  fx.clock = clock;
  Context& ctx = fx.context();
  std::vector<Result<std::string>> answers;
  int taken = 0;
  // Hands paste a way to answer later. taken counts how often a paste asks for it, and the
  // callback collects the late answer, so an immediate answer leaves both unchanged.
  std::function<platform::DeferredReply()> later = [&]() -> platform::DeferredReply {
    ++taken;
    return [&answers](Result<std::string> a) { answers.push_back(std::move(a)); };
  };

  // Counts over all events so far, so the expected number grows through the test: 1, 2, still 2,
  // then 3. An event counts only with a null payload and an empty target.
  auto waits_told = [&fx] {
    int n = 0;
    for (const auto& e : fx.app.events())
      n += e.event == "paste-awaiting-consent" && e.payload == "null" && e.target.empty();
    return n;
  };

  keys->asks_consent = true;
  (void)commands::paste(ctx, "first", later);
  EXPECT_EQ(clipboard->content, "first") << "on the clipboard while the desktop asks";
  EXPECT_EQ(waits_told(), 1);
  (void)commands::paste(ctx, "second", later);
  EXPECT_EQ(clipboard->content, "second");
  EXPECT_EQ(waits_told(), 2);
  EXPECT_EQ(taken, 2);
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(keys->sources, 0) << "no keystroke before the consent";
  EXPECT_EQ(clock->elapsed(), 0ms) << "nothing waited";

  // One consent settles both waiting pastes, giving two answers and two keystroke sources. It also
  // ends the asking, so the third paste below is answered at once.
  keys->answer_consent({});
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& a : answers) EXPECT_EQ(a, Result<std::string>("null"));
  EXPECT_EQ(keys->sources, 2);
  EXPECT_EQ(clipboard->content, "second") << "the texts pasted in order";

  // Ready now: answered at once, the reply not taken.
  ASSERT_EQ(commands::paste(ctx, "third", later), "null");
  EXPECT_EQ(taken, 2);
  EXPECT_EQ(waits_told(), 2) << "nothing waits";

  // A refusal is the keystroke's error, the text still on the clipboard.
  keys->asks_consent = true;
  keys->create_error = "the desktop portal refused the keyboard";
  answers.clear();
  (void)commands::paste(ctx, "refused", later);
  EXPECT_EQ(waits_told(), 3);
  keys->answer_consent(Err("the desktop portal refused the keyboard"));
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_FALSE(answers[0]);
  EXPECT_EQ(answers[0].error(), "CGEventSource::new failed");
  EXPECT_EQ(clipboard->content, "refused");
}

}  // namespace
}  // namespace tavrin
