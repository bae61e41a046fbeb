/*
 * Checks the way of a sign-in link from its URL to a stored session. URL rules and the question's
 * wording are tested as plain functions; the other tests drive a handler against a fake keyring,
 * dialog and application. A link completes without a question only if it names the e-mail the gate
 * waits for and the keyring could be read and holds no token. Otherwise the user is asked, one
 * dialog at a time, with one later link kept waiting. Completing writes the keyring, then the
 * settings, and then tells the page. Steps are queued, so tests drain the loop before looking.
 */
#include "shell/deep_link.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/fake/fake_confirmation.h"
#include "platform/framework/link_delivery.h"
#include "records/env.h"
#include "records_fixture.h"
#include "settings/settings.h"

namespace tavrin {
namespace {

using platform::fake::FakeConfirmation;
using Strings = std::vector<std::string>;

// ---- URL and query rules ----------------------------------------------------

struct LinkCase {
  const char* url;
  // When false, the URL must still parse; it is a valid URL that is no sign-in link, and the two
  // fields below are not compared.
  bool is_sign_in;
  const char* token;
  // None when the query has no email pair, an empty text when the pair has no value, as in
  // "&email=".
  std::optional<std::string> email;
};

TEST(SignInLinkRules, SchemeHostAndQueryFollowTheUrlAndFormRules) {
  // Pairs are split before decoding, so a%3Db%26c stays one value, a=b&c. Names are decoded too
  // (tok%65n is token) but keep their case, and the last of several equal names wins. In a token
  // "+" means a blank and %2B a plus, so a+b%2Bc gives "a b+c". A broken escape stays as written,
  // and a byte that is not UTF-8 becomes U+FFFD. User, port, path and fragment do not matter, and
  // tabs and line ends are removed first.
  const LinkCase cases[] = {
      {"tavrin://auth?token=T&email=a@b.c", true, "T", "a@b.c"},
      {"TAVRIN://auth?token=T", true, "T", std::nullopt},  // schemes are lower-cased
      {"tavrin://AUTH?token=T", false, "", std::nullopt},  // hosts are not
      {"tavrin://login?token=T", false, "", std::nullopt},
      {"tavrin:auth?token=T", false, "", std::nullopt},  // no host at all
      {"https://auth?token=T", false, "", std::nullopt},
      {"tavrin://auth?email=a@b.c", false, "", std::nullopt},
      {"tavrin://auth", false, "", std::nullopt},
      {"tavrin://auth?token=", true, "", std::nullopt},  // an empty token counts
      {"tavrin://auth?token", true, "", std::nullopt},   // so does a pair without "="
      {"tavrin://auth?token=1&token=2&email=x&email=y", true, "2", "y"},
      {"tavrin://auth?token=T&email=", true, "T", ""},
      {"tavrin://auth/any/path?token=T#email=frag", true, "T", std::nullopt},
      {"tavrin://auth?email=a%2Bb%40x.y&token=a+b%2Bc", true, "a b+c", "a+b@x.y"},
      {"tavrin://auth?token=a%3Db%26c&&&email=%zz%4", true, "a=b&c", "%zz%4"},
      {"tavrin://auth?token=%FF", true, "\xEF\xBF\xBD", std::nullopt},
      {"tavrin://auth?tok%65n=T", true, "T", std::nullopt},
      {"tavrin://auth?x=1&TOKEN=2&token=3=4", true, "3=4", std::nullopt},
      {"tavrin://user:pw@auth:8080?token=T", true, "T", std::nullopt},
      {" tavrin://au\tth?token=T\n", true, "T", std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = deep_link::parse_url(c.url);
    ASSERT_TRUE(url) << c.url << ": " << url.error();
    auto link = deep_link::sign_in_of(*url);
    // Two answers are nested here: the outer one says whether the link could be judged, the inner
    // one whether it is a sign-in link at all. The next check reads the inner one.
    ASSERT_TRUE(link) << c.url << ": " << link.error();
    ASSERT_EQ(link->has_value(), c.is_sign_in) << c.url;
    if (!*link) continue;
    EXPECT_EQ((*link)->token, c.token) << c.url;
    EXPECT_EQ((*link)->email, c.email) << c.url;
  }
}

TEST(SignInLinkRules, TextsThatAreNotAbsoluteUrlsAreRefused) {
  // Refused are a missing scheme or one starting with a digit, blanks or "<" in scheme or host, a
  // port above 65535 or with a letter in it, http and https without a host, and an IPv6 bracket
  // left open.
  for (const char* text : {"", "auth?token=T", "://auth", "1tavrin://auth", "tav rin://auth",
                           "tavrin://a b?token=T", "tavrin://au<th", "tavrin://auth:99999",
                           "tavrin://auth:8o", "http://", "https://?token=T", "tavrin://[::1"})
    EXPECT_FALSE(deep_link::parse_url(text)) << text;
}

// ---- the handler --------------------------------------------------------------

class DeepLinkTest : public testing_records::RecordsTest {
 protected:
  // The main window has to exist before any link arrives: the tests read its recorded calls and
  // expect it as the parent of the dialog.
  DeepLinkTest() {
    platform::WindowOptions main;
    main.label = "main";
    main.visible = false;
    (void)fx_.app.create_window(main);
    // confirm_ is already built here, since member initializers run before the constructor body.
    // Handing over the same object lets the tests answer the very dialogs the handler opens.
    fx_.confirmation = confirm_;
  }
  // The keyring's part runs on its thread (here at once), the rest on the
  // main loop: each step settles before the test looks.
  void links(const Strings& urls) {
    // Links arrive as the text of a JSON array, the same form in which the event carries them.
    handler_->on_links(ctx(), nlohmann::json(urls).dump());
    fx_.app.drain();
  }
  // Answers the open dialog and returns false when none is open. The drain lets the accepted link
  // be stored and the waiting one ask its question, so a second call in a row answers the next
  // dialog.
  bool answer(bool accepted) {
    const bool answered = confirm_->answer(accepted);
    fx_.app.drain();
    return answered;
  }
  // Passes the payload on as raw text, so tests can also send a malformed one. Each call replaces
  // the earlier state.
  void gate(std::string_view payload) { handler_->on_gate_state(payload); }
  platform::fake::FakeWindow& main() { return *fx_.app.fake_window("main"); }
  // Returns the payloads of the sign-in events in order. Along the way it checks that no recorded
  // event, of whatever name, was aimed at a single window.
  std::vector<nlohmann::json> sign_in_events() {
    std::vector<nlohmann::json> out;
    for (const auto& e : fx_.app.events()) {
      EXPECT_EQ(e.target, "") << "to every window";
      if (e.event == "auth-deep-link") out.push_back(nlohmann::json::parse(e.payload));
    }
    return out;
  }
  // Looks straight into the fake's stored items, so the look itself adds no entry to the recorded
  // calls and meets none of the failures a test has set.
  std::optional<std::string> item(const char* account) {
    auto it = keyring_->items.find({"app.tavrin", account});
    if (it == keyring_->items.end()) return std::nullopt;
    return it->second;
  }
  // The recorded calls hold reads as well; only the writes are kept, in their order, because the
  // token has to come before the e-mail.
  Strings writes() {
    Strings out;
    for (const auto& c : keyring_->calls)
      if (c.starts_with("write")) out.push_back(c);
    return out;
  }
  // The payload the page receives. The e-mail is a text in every case: an unknown address is sent
  // as an empty one, not as null.
  static nlohmann::json event(std::string token, std::string email) {
    return {{"token", std::move(token)}, {"email", std::move(email)}};
  }

  std::shared_ptr<FakeConfirmation> confirm_ = std::make_shared<FakeConfirmation>();
  // Keeps state between calls, namely the e-mail the gate waits for and the links in progress.
  // Each test gets a new fixture and so starts with neither.
  std::shared_ptr<deep_link::Handler> handler_ = std::make_shared<deep_link::Handler>();
};

TEST_F(DeepLinkTest, ALinkTheGateWaitsForCompletesAtOnceInTheFixedOrder) {
  // The waiting address and the one in the link differ only in case, which still counts as a
  // match. What is stored and sent is the link's own spelling.
  gate(R"({"waitingEmail":"Anna@Example.com"})");
  links({"tavrin://auth?token=T1&email=anna@example.COM"});
  EXPECT_TRUE(confirm_->asked.empty());
  EXPECT_EQ(writes(), (Strings{"write auth_token", "write auth_email"}));
  EXPECT_EQ(item("auth_token"), "T1");
  EXPECT_EQ(item("auth_email"), "anna@example.COM");
  const auto stored = nlohmann::json::parse(read(data_ / "settings.json"));
  EXPECT_EQ(stored["auth_email"], "anna@example.COM");
  // The token belongs in the keyring alone; the settings file keeps just the address.
  EXPECT_TRUE(stored["auth_token"].is_null());
  EXPECT_EQ(sign_in_events(), (std::vector<nlohmann::json>{event("T1", "anna@example.COM")}));
  // No native_handle in the list: the window is raised for the signed-in user, but no dialog
  // needed a parent.
  EXPECT_EQ(main().calls, (Strings{"show", "unminimize", "set_focus"}));
}

TEST_F(DeepLinkTest, ALinkNobodyStartedIsStoredOnlyAfterTheUserAccepts) {
  links({"tavrin://auth?token=T1&email=a@b.c"});
  ASSERT_EQ(confirm_->asked.size(), 1u);
  EXPECT_EQ(confirm_->asked[0].text, "Войти в ТАВРИН как \u2068a@b.c\u2069?");
  EXPECT_EQ(confirm_->asked[0].accept_label, "Войти");
  EXPECT_EQ(confirm_->asked[0].cancel_label, "Отмена");
  // The question belongs to the main window, so the window is raised first and its native handle
  // fetched afterwards, as the order of the calls on the next line shows.
  EXPECT_EQ(confirm_->parents[0], &main().native_tag);
  EXPECT_EQ(main().calls, (Strings{"show", "unminimize", "set_focus", "native_handle"}));
  EXPECT_TRUE(writes().empty());
  EXPECT_TRUE(sign_in_events().empty());

  ASSERT_TRUE(answer(true));
  EXPECT_EQ(writes(), (Strings{"write auth_token", "write auth_email"}));
  EXPECT_EQ(sign_in_events(), (std::vector<nlohmann::json>{event("T1", "a@b.c")}));
}

TEST_F(DeepLinkTest, ACancelledLinkStoresNothingAndSaysSoOnce) {
  links({"tavrin://auth?token=SECRET&email=a@b.c"});
  // Capturing starts after the link was taken in, so the text holds just what the answer logs.
  // Comparing it whole also shows that the token is not printed.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(answer(false));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[deep-link] sign-in link not confirmed\n");
  EXPECT_TRUE(writes().empty());
  EXPECT_TRUE(sign_in_events().empty());
  // Cancelling does not even create the settings file.
  EXPECT_FALSE(std::filesystem::exists(data_ / "settings.json"));
}

TEST_F(DeepLinkTest, ALinkThatWouldReplaceASessionIsAskedForEvenWhenTheGateWaits) {
  // A token in the keyring is what counts as an existing session. It outweighs the match with the
  // gate: the question is asked, with a second line about the replacement.
  keyring_->items[{"app.tavrin", "auth_token"}] = "OLD";
  gate(R"({"waitingEmail":"a@b.c"})");
  links({"tavrin://auth?token=NEW&email=a@b.c"});
  ASSERT_EQ(confirm_->asked.size(), 1u);
  EXPECT_EQ(confirm_->asked[0].text,
            "Войти в ТАВРИН как \u2068a@b.c\u2069?\nТекущий аккаунт будет заменён этим.");
  // The old token must survive until the answer; overwriting it earlier would sign the user out
  // even on a cancel.
  EXPECT_EQ(item("auth_token"), "OLD");
  ASSERT_TRUE(answer(true));
  EXPECT_EQ(item("auth_token"), "NEW");
}

TEST_F(DeepLinkTest, AnUnreadableKeyringOrAnotherWaitingEmailMeansAsking) {
  gate(R"({"waitingEmail":"other@b.c"})");
  links({"tavrin://auth?token=T&email=a@b.c"});
  EXPECT_EQ(confirm_->asked.size(), 1u);
  // Closes the first dialog. Left open, it would hold back the second link, and no second question
  // would appear.
  answer(false);
  gate(R"({"waitingEmail":"a@b.c"})");
  // Now the address matches, but the failed read leaves unknown whether a session exists. That
  // counts as a reason to ask, not as an empty keyring.
  keyring_->fail(platform::fake::FakeKeyring::Op::kRead, "auth_token", "locked");
  links({"tavrin://auth?token=T&email=a@b.c"});
  EXPECT_EQ(confirm_->asked.size(), 2u);
}

TEST_F(DeepLinkTest, ANewerLinkReplacesTheOneWaitingBehindTheOpenDialog) {
  testing::internal::CaptureStderr();
  // T1 opens the dialog and T2 takes the single waiting place. Nothing is displaced yet, so
  // nothing is logged.
  links({"tavrin://auth?token=T1&email=a@b.c", "tavrin://auth?token=T2&email=b@b.c"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // T2 waits behind T1
  ASSERT_EQ(confirm_->asked.size(), 1u);
  // Whether a waiting link needs a question is decided when its turn comes, not on arrival. T3
  // matches the gate now, but by then T1 has stored a token.
  gate(R"({"waitingEmail":"c@b.c"})");
  testing::internal::CaptureStderr();
  links({"tavrin://auth?token=T3&email=c@b.c"});  // would complete at once, but waits
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[deep-link] waiting sign-in link replaced by a newer one\n");
  EXPECT_EQ(confirm_->asked.size(), 1u);
  EXPECT_TRUE(writes().empty());

  ASSERT_TRUE(answer(true));  // T1 stored; T3: a session exists now, so asked
  ASSERT_EQ(confirm_->asked.size(), 2u);
  EXPECT_EQ(confirm_->asked[1].text,
            "Войти в ТАВРИН как \u2068c@b.c\u2069?\nТекущий аккаунт будет заменён этим.");
  ASSERT_TRUE(answer(true));
  EXPECT_EQ(sign_in_events(),
            (std::vector<nlohmann::json>{event("T1", "a@b.c"), event("T3", "c@b.c")}));
  // Nothing is left to answer: T2 was dropped for good when T3 took its place.
  EXPECT_FALSE(answer(true));
}

TEST_F(DeepLinkTest, OneLaunchWithThirtyLinksAsksForTheFirstAndTheLast) {
  Strings urls;
  for (int i = 1; i <= 30; ++i)
    urls.push_back("tavrin://auth?token=T" + std::to_string(i) + "&email=u" + std::to_string(i) +
                   "@b.c");
  testing::internal::CaptureStderr();
  links(urls);
  std::string want;
  // The first link is asked about and the second waits; links 3 to 30 each push out the one before
  // them, which makes 28 lines.
  for (int i = 0; i < 28; ++i) want += "[deep-link] waiting sign-in link replaced by a newer one\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), want);
  ASSERT_EQ(confirm_->open.size(), 1u);
  // Declining the first brings up the thirtieth. Its question has no line about a replaced
  // account, since the declined link stored nothing.
  ASSERT_TRUE(answer(false));
  ASSERT_TRUE(answer(true));
  EXPECT_FALSE(answer(true));
  ASSERT_EQ(confirm_->asked.size(), 2u);
  EXPECT_EQ(confirm_->asked[0].text, "Войти в ТАВРИН как \u2068u1@b.c\u2069?");
  EXPECT_EQ(confirm_->asked[1].text, "Войти в ТАВРИН как \u2068u30@b.c\u2069?");
  EXPECT_EQ(sign_in_events(), (std::vector<nlohmann::json>{event("T30", "u30@b.c")}));
}

// ---- e-mails that could mislead in the question ------------------------------

struct EmailCase {
  const char* what;
  std::string email;                 // as written in the link
  std::optional<std::string> shown;  // in the question; none when refused
  const char* refusal;               // why, when refused
};

TEST_F(DeepLinkTest, AnEMailThatCouldMisleadIsRefusedWithOneLineAndTheNextLinkGoesOn) {
  // The limit counts characters, not bytes. @example.org has 12, so 242 letters before it make
  // 254, which is allowed, and 243 make 255. The Cyrillic letter takes two bytes, so this address
  // has 496 bytes and still passes.
  std::string cyrillic_254;
  for (int i = 0; i < 242; ++i) cyrillic_254 += "я";
  std::string blanks_180;
  for (int i = 0; i < 180; ++i) blanks_180 += "%20";
  // The order of the checks shows in addresses that break two rules: the one with 180 blanks also
  // has a second @, but the blank is what is reported. With 203 characters it stays below the
  // length limit. Unlike in the token, a literal "+" in the e-mail is not turned into a blank, so
  // the address with 180 pluses is refused for its second @.
  const EmailCase cases[] = {
      {"newline",
       "victim@b.c%0A%D0%AD%D1%82%D0%BE+%D0%B2%D0%B0%D1%88+%D0%B0%D0%BA%D0%BA%D0%B0%D1%83%D0%BD%D1%"
       "82",
       std::nullopt, "the e-mail holds the control character U+000A"},
      {"right-to-left override", "%E2%80%AEgro.elpmaxe@renwo", std::nullopt,
       "the e-mail holds the bidirectional formatting character U+202E"},
      {"255 characters", std::string(243, 'a') + "@example.org", std::nullopt,
       "the e-mail is longer than 254 characters"},
      {"254 characters", std::string(242, 'a') + "@example.org",
       std::string(242, 'a') + "@example.org", nullptr},
      {"254 two-byte characters", cyrillic_254 + "@example.org", cyrillic_254 + "@example.org",
       nullptr},
      {"valid", "anna@example.org", "anna@example.org", nullptr},
      {"%2B", "a%2Bb@x.y", "a+b@x.y", nullptr},
      // A literal "+" of the e-mail is itself, as in tagged addresses.
      {"literal +", "a+b@x.y", "a+b@x.y", nullptr},
      {"180 blanks before a second address", "a@b.c" + blanks_180 + "owner@bank.example",
       std::nullopt, "the e-mail holds the white space character U+0020"},
      {"180 pluses before a second address", "a@b.c" + std::string(180, '+') + "owner@bank.example",
       std::nullopt, "the e-mail holds more than one @"},
      {"encoded blank", "a%20b@x.y", std::nullopt,
       "the e-mail holds the white space character U+0020"},
      {"tab", "a%09@b.c", std::nullopt, "the e-mail holds the control character U+0009"},
      {"no-break space", "a%C2%A0@b.c", std::nullopt,
       "the e-mail holds the white space character U+00A0"},
      {"em space", "a%E2%80%83@b.c", std::nullopt,
       "the e-mail holds the white space character U+2003"},
      {"ideographic space", "a%E3%80%80@b.c", std::nullopt,
       "the e-mail holds the white space character U+3000"},
      {"right-to-left letters", "%D7%90%D7%A0%D7%94@b.c", "אנה@b.c", nullptr},
      {"C1", "a%C2%9B@b.c", std::nullopt, "the e-mail holds the control character U+009B"},
      {"invalid UTF-8", "a%C0%80@b.c", std::nullopt, "the e-mail is not valid UTF-8"},
      {"NUL", "a%00@b.c", std::nullopt, "the e-mail holds the control character U+0000"},
      {"DEL", "a%7F@b.c", std::nullopt, "the e-mail holds the control character U+007F"},
      {"line separator", "a%E2%80%A8@b.c", std::nullopt,
       "the e-mail holds the control character U+2028"},
      {"paragraph separator", "a%E2%80%A9@b.c", std::nullopt,
       "the e-mail holds the control character U+2029"},
      {"Arabic letter mark", "a%D8%9C@b.c", std::nullopt,
       "the e-mail holds the bidirectional formatting character U+061C"},
      {"right-to-left mark", "a%E2%80%8F@b.c", std::nullopt,
       "the e-mail holds the bidirectional formatting character U+200F"},
      {"pop directional isolate", "a%E2%81%A9@b.c", std::nullopt,
       "the e-mail holds the bidirectional formatting character U+2069"},
  };
  const std::string next = "Войти в ТАВРИН как \u2068next@b.c\u2069?";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The same handler and dialog serve the whole table and the questions add up, so each case
    // looks only at those added since this point.
    const size_t before = confirm_->asked.size();
    testing::internal::CaptureStderr();
    // A valid link follows the one under test. After a refusal it is asked about at once;
    // otherwise it waits behind the first question. Either way it must appear, which shows that a
    // refusal does not stop the rest of the batch.
    links({"tavrin://auth?token=SECRET&email=" + c.email, "tavrin://auth?token=T2&email=next@b.c"});
    const std::string log = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    // Declines until no dialog is left, so that the next case starts with none open and no link
    // waiting. Each decline logs a line of its own, which the second capture keeps out of the
    // compared log.
    while (answer(false)) {
    }
    (void)testing::internal::GetCapturedStderr();
    Strings asked;
    for (size_t i = before; i < confirm_->asked.size(); ++i)
      asked.push_back(confirm_->asked[i].text);
    if (c.shown) {
      EXPECT_EQ(log, "");
      EXPECT_EQ(asked, (Strings{"Войти в ТАВРИН как \u2068" + *c.shown + "\u2069?", next}));
    } else {
      // The log gives the reason and the code point, but neither the token nor the address.
      // Comparing the whole text would show either one.
      EXPECT_EQ(log, std::string("[deep-link] sign-in link refused: ") + c.refusal + "\n");
      EXPECT_EQ(asked, Strings{next});
    }
  }
  EXPECT_TRUE(writes().empty());
  EXPECT_TRUE(sign_in_events().empty());
}

TEST(SignInQuestion, TheEMailIsIsolatedFromTheTextAroundIt) {
  // U+2068 FIRST STRONG ISOLATE before, U+2069 POP DIRECTIONAL ISOLATE after.
  EXPECT_EQ(deep_link::question_text("a@b.c", false),
            "Войти в ТАВРИН как \xE2\x81\xA8"
            "a@b.c\xE2\x81\xA9?");
  // The true adds the line about the replaced account. The closing mark stands before the question
  // mark, so right-to-left letters in the address cannot change the order of the text around it.
  EXPECT_EQ(deep_link::question_text("אנה@b.c", true),
            "Войти в ТАВРИН как \xE2\x81\xA8"
            "אנה@b.c\xE2\x81\xA9?\nТекущий аккаунт будет заменён этим.");
  // An empty address is still an address and gets its pair of marks; only a missing one selects
  // the wording without a name.
  EXPECT_EQ(deep_link::question_text("", false), "Войти в ТАВРИН как \xE2\x81\xA8\xE2\x81\xA9?");
  // A link without an e-mail: a question that names no address.
  EXPECT_EQ(deep_link::question_text(std::nullopt, false), "Войти в ТАВРИН по этой ссылке?");
  EXPECT_EQ(deep_link::question_text(std::nullopt, true),
            "Войти в ТАВРИН по этой ссылке?\nТекущий аккаунт будет заменён этим.");
}

TEST_F(DeepLinkTest, TwoLinksTheGateWaitsForAreHandledInOrder) {
  gate(R"({"waitingEmail":"a@b.c"})");
  links({"tavrin://auth?token=T1&email=a@b.c", "tavrin://auth?token=T2&email=a@b.c"});
  // The first stores a session, so the second replaces it only when accepted.
  ASSERT_EQ(confirm_->asked.size(), 1u);
  answer(true);
  EXPECT_EQ(sign_in_events(),
            (std::vector<nlohmann::json>{event("T1", "a@b.c"), event("T2", "a@b.c")}));
}

// The question names only what the link says; the session it stores keeps
// the address of the earlier one.
TEST_F(DeepLinkTest, AMissingEmailComesFromTheKeyringThenTheSettingsThenIsEmpty) {
  const std::string no_address = "Войти в ТАВРИН по этой ссылке?";
  // The first two links are declined, so they leave keyring and settings as the test set them up.
  // Only the third is accepted, with no address in either place, and its event carries an empty
  // e-mail. The question stays the same throughout: a kept address is not presented as if the link
  // had named it.
  keyring_->items[{"app.tavrin", "auth_email"}] = "kept@b.c";
  links({"tavrin://auth?token=T1"});
  EXPECT_EQ(confirm_->asked.back().text, no_address);
  answer(false);

  keyring_->items.clear();
  settings::Settings s;
  s.auth_email = "file@b.c";
  ASSERT_TRUE(settings::save(env(), s));
  keyring_->fail(platform::fake::FakeKeyring::Op::kRead, "auth_email", "locked");
  links({"tavrin://auth?token=T2"});
  EXPECT_EQ(confirm_->asked.back().text, no_address);
  answer(false);

  // Without this the read of the address would still fail; the last link is to meet a keyring that
  // answers but holds nothing.
  keyring_->failures.clear();
  ASSERT_TRUE(settings::save(env(), settings::Settings{}));
  links({"tavrin://auth?token=T3"});
  answer(true);
  EXPECT_EQ(sign_in_events(), (std::vector<nlohmann::json>{event("T3", "")}));
}

// The sign-in form waiting for the kept address does not make a link that
// names none its answer: it is asked, and stores that address when accepted.
TEST_F(DeepLinkTest, ALinkWithoutEmailIsAskedWhileTheGateWaitsForTheKeptAddress) {
  keyring_->items[{"app.tavrin", "auth_email"}] = "kept@b.c";
  gate(R"({"waitingEmail":"kept@b.c"})");
  links({"tavrin://auth?token=T1"});
  ASSERT_EQ(confirm_->asked.size(), 1u);
  EXPECT_EQ(confirm_->asked[0].text, "Войти в ТАВРИН по этой ссылке?");
  EXPECT_TRUE(sign_in_events().empty());
  answer(true);
  EXPECT_EQ(sign_in_events(), (std::vector<nlohmann::json>{event("T1", "kept@b.c")}));
}

TEST_F(DeepLinkTest, AKeyringFailureIsLoggedAndTheSignInStillReachesThePage) {
  gate(R"({"waitingEmail":"a@b.c"})");
  // Failing the first of the two keyring writes must not end the sign-in: the address still goes
  // to the settings, the page still gets the token and the window is raised. The log names the
  // keyring entry and the reason, not the token.
  keyring_->fail(platform::fake::FakeKeyring::Op::kWrite, "auth_token", "denied");
  testing::internal::CaptureStderr();
  links({"tavrin://auth?token=SECRET&email=a@b.c"});
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "[deep-link] Secret Service save failed: keyring set (auth_token): denied\n");
  EXPECT_EQ(writes(), (Strings{"write auth_token"}));  // no e-mail without the token
  EXPECT_EQ(settings::load(env()).auth_email, "a@b.c");
  EXPECT_EQ(sign_in_events(), (std::vector<nlohmann::json>{event("SECRET", "a@b.c")}));
  EXPECT_EQ(main().calls, (Strings{"show", "unminimize", "set_focus"}));
}

TEST_F(DeepLinkTest, ASettingsFailureIsLoggedWithoutEventOrRaiseAndTheNextLinkGoesOn) {
  gate(R"({"waitingEmail":"a@b.c"})");
  // Makes the write of the settings file fail. That step comes after the keyring writes and before
  // the event, so the token is already stored, but the page hears nothing and the window is not
  // raised.
  fail_at(files::Step::kWrite);
  testing::internal::CaptureStderr();
  links({"tavrin://auth?token=SECRET&email=a@b.c"});
  const std::string log = testing::internal::GetCapturedStderr();
  // rfind with position 0 looks at the very start only, so this checks how the log begins and
  // leaves the rest of the line open. The next check makes sure that this rest does not hold the
  // token.
  EXPECT_EQ(log.rfind("[deep-link] settings save failed: write \"", 0), 0u) << log;
  EXPECT_EQ(log.find("SECRET"), std::string::npos);
  EXPECT_EQ(item("auth_token"), "SECRET");  // the keyring writes stay
  EXPECT_TRUE(sign_in_events().empty());
  EXPECT_TRUE(main().calls.empty());
}

// The keyring may take seconds or never answer: the handler hands it each
// read and write and returns, and goes on when the keyring's thread has run.
TEST_F(DeepLinkTest, TheKeyringIsReadAndWrittenOffTheMainThread) {
  // The fake now keeps its jobs until run_held is called, which stands for a keyring that has not
  // answered yet. The main loop is drained meanwhile, and still no keyring call and no question
  // may appear.
  keyring_->holds_jobs = true;
  links({"tavrin://auth?token=T1&email=a@b.c"});
  EXPECT_TRUE(keyring_->calls.empty());
  EXPECT_TRUE(confirm_->asked.empty());
  while (keyring_->run_held() > 0) fx_.app.drain();
  // The loop above takes turns because each finished job may queue work on the main loop, and that
  // work may hand over another job. It ends when a round finds no job held.
  ASSERT_EQ(confirm_->asked.size(), 1u);
  // One read is enough before the question: the token tells whether a session exists, and the
  // address came with the link.
  EXPECT_EQ(keyring_->calls, (Strings{"read auth_token"}));

  ASSERT_TRUE(answer(true));
  EXPECT_TRUE(writes().empty());  // not yet: the keyring's thread has not run
  EXPECT_TRUE(sign_in_events().empty());
  while (keyring_->run_held() > 0) fx_.app.drain();
  EXPECT_EQ(writes(), (Strings{"write auth_token", "write auth_email"}));
  EXPECT_EQ(sign_in_events(), (std::vector<nlohmann::json>{event("T1", "a@b.c")}));
}

TEST_F(DeepLinkTest, APayloadThatIsNotAnArrayOfAbsoluteUrlsChangesAndLogsNothing) {
  // With the gate waiting for this address and an empty keyring, a link that slipped through would
  // complete at once and leave keyring calls and events behind.
  gate(R"({"waitingEmail":"a@b.c"})");
  testing::internal::CaptureStderr();
  // A payload is taken whole or not at all. The last one holds a valid link that the gate even
  // waits for, yet the second text, having no scheme, voids it too. The handler is called directly
  // because the helper can only build arrays of texts.
  for (const char* payload : {"not json", "{}", "\"tavrin://auth?token=T\"", "[1]", "[null]",
                              R"(["tavrin://auth?token=T&email=a@b.c","no scheme"])"})
    handler_->on_links(ctx(), payload);
  fx_.app.drain();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(keyring_->calls.empty());
  EXPECT_TRUE(fx_.app.events().empty());
  EXPECT_TRUE(confirm_->asked.empty());
}

TEST_F(DeepLinkTest, AMalformedGateStateCountsAsNotWaiting) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"waitingEmail":"a@b.c"})", "a@b.c"},
      {R"({"waitingEmail":null})", std::nullopt},
      {R"({"waitingEmail":""})", std::nullopt},
      {R"({"waitingEmail":5})", std::nullopt},
      {R"({"email":"a@b.c"})", std::nullopt},
      {R"(["a@b.c"])", std::nullopt},
      {"{", std::nullopt},
  };
  for (const auto& [payload, want] : cases) {
    // A known address is set first, so a bad payload has to clear it. If it merely left the state
    // alone, the old address would still be waiting and could let a link through unasked.
    gate(R"({"waitingEmail":"before@b.c"})");
    gate(payload);
    EXPECT_EQ(handler_->waiting_email(), want) << payload;
  }
}

TEST_F(DeepLinkTest, WithoutADialogALinkThatNeedsOneIsNotStored) {
  // The fake cannot open a dialog now. That counts as a refusal, with the same log line as a
  // cancel, and not as consent.
  confirm_->fail = "no display";
  testing::internal::CaptureStderr();
  links({"tavrin://auth?token=T&email=a@b.c"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[deep-link] sign-in link not confirmed\n");
  EXPECT_TRUE(writes().empty());
}

TEST_F(DeepLinkTest, TheListenerGetsTheLinksQueuedBeforeItAndTheGateStateThroughEvents) {
  auto delivery = std::make_shared<platform::LinkDelivery>(Strings{"tavrin"});
  fx_.links = delivery;
  // Only arguments with a registered scheme count, whatever its case; the flag and the mailto link
  // are left out. The URL is passed on with its original spelling.
  delivery->offer(fx_.app, Strings{"--flag", "TAVRIN://auth?token=T1&email=a@b.c", "mailto:x"});
  EXPECT_TRUE(fx_.app.events().empty());  // queued until the listener exists

  // From here on events drive the handling: listen is given the context only, not the fixture's
  // own handler. The queued link is sent during this call, which is why its event is there before
  // any drain.
  ASSERT_TRUE(deep_link::listen(ctx()));
  ASSERT_EQ(fx_.app.events().size(), 1u);
  EXPECT_EQ(fx_.app.events()[0].event, "deep-link://new-url");
  EXPECT_EQ(fx_.app.events()[0].payload, R"(["TAVRIN://auth?token=T1&email=a@b.c"])");
  fx_.app.drain();
  ASSERT_EQ(confirm_->asked.size(), 1u);
  // Declined, so no token is stored. Otherwise the link below would need a question for replacing
  // a session.
  answer(false);

  ASSERT_TRUE(fx_.app.emit("auth-gate-state", R"({"waitingEmail":"b@b.c"})"));
  // The gate state has to reach the listener before the next link does. T2 then matches it and
  // completes without a question, so the number of questions stays at one.
  fx_.app.drain();
  delivery->offer(fx_.app, Strings{"tavrin://auth?token=T2&email=b@b.c"});  // emitted at once
  fx_.app.drain();
  EXPECT_EQ(confirm_->asked.size(), 1u);
  EXPECT_EQ(sign_in_events(), (std::vector<nlohmann::json>{event("T2", "b@b.c")}));
}

}  // namespace
}  // namespace tavrin
