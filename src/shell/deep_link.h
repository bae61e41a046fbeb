// Sign-in links: `tavrin://auth?token=...&email=...` delivered as the event
// `deep-link://new-url`. A link's session is stored (keyring, then the
// e-mail in the settings file), the main page is told with `auth-deep-link`
// and the main window is raised.
//
// A link may come from any program or web page, so it completes at once
// only when the main page's sign-in gate waits for exactly that e-mail (the
// page event `auth-gate-state`) and no session is stored; otherwise the user
// is asked in a dialog over the main window, and only an accept stores it.
// While the dialog is open, the newest link waits behind it: a newer one
// replaces it (logged), so a burst of links asks at most twice.
//
// A link whose e-mail could mislead in the question (control, bidirectional
// formatting or white space characters, invalid UTF-8, more than 254
// characters) is refused with one log line; the question shows the e-mail
// isolated from the text around it.
//
// The keyring is read and written on its own thread (platform/keyring.h), the
// rest on the main thread, which never waits for the keyring.
//
// Main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/names.h"
#include "state/context.h"

namespace tavrin::deep_link {

inline constexpr std::string_view kGateStateEvent = bridge::event("auth-gate-state");

// The parts of an absolute URL the handler looks at.
struct Url {
  std::string scheme;  // lower-cased
  std::optional<std::string> host;
  std::optional<std::string> query;  // without "?"
};

// Error: not a valid absolute URL.
Result<Url> parse_url(std::string_view text);

// application/x-www-form-urlencoded pairs, in order.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);

// Token and e-mail of a sign-in link; none when it is not one (other scheme
// or host, or no `token` pair). `email` is none when the link has none.
// Error: a sign-in link refused for its e-mail, saying why without it:
// "the e-mail is not valid UTF-8", "the e-mail holds the control character
// U+000A", "the e-mail holds the bidirectional formatting character U+202E",
// "the e-mail holds the white space character U+0020" (the first such
// character), "the e-mail is longer than 254 characters".
struct SignIn {
  std::string token;
  std::optional<std::string> email;
};
Result<std::optional<SignIn>> sign_in_of(const Url& url);

// The questions asked before a link is stored; the e-mail between U+2068
// FIRST STRONG ISOLATE and U+2069 POP DIRECTIONAL ISOLATE. A link that names
// no e-mail gets a question that names none: nothing ties its token to the
// address kept from an earlier session.
std::string question_text(std::optional<std::string_view> email_of_link, bool replaces_session);

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  // Payload of `deep-link://new-url`; anything but a JSON array of absolute
  // URLs is ignored.
  void on_links(Context& ctx, std::string_view payload_json);
  // Payload of `auth-gate-state`; anything malformed counts as not waiting.
  void on_gate_state(std::string_view payload_json);

  const std::optional<std::string>& waiting_email() const { return waiting_email_; }

 private:
  struct Link {
    std::string token;
    std::string email;          // the link's own, or the one kept (see sign_in_of's caller)
    bool email_in_link = true;  // the link named it
  };
  void offer(Context& ctx, Link link);
  void handle(Context& ctx, Link link);
  void decide(Context& ctx, Link link, const Result<std::optional<std::string>>& stored);
  void answered(Context& ctx, Link link, bool accepted);
  void done(Context& ctx);  // the link is settled; the next one waiting goes

  std::optional<std::string> waiting_email_;
  std::optional<Link> next_;  // the newest link behind the open dialog
  bool asking_ = false;       // a link is being looked up or asked about
};

// Set-up step 3: listens for sign-in links and for the gate's state, then
// lets the link delivery emit the links queued so far.
Status listen(Context& ctx);

// Stores one link's session and tells the page (the handler's steps 5 to 8):
// the keyring's part on its own thread, the rest back on the main thread.
void complete(Context& ctx, std::string_view token, std::string_view email);

}  // namespace tavrin::deep_link
