/*
 * Takes delivered URLs to a stored session. parse_url and sign_in_of reduce each one to a token
 * and perhaps an e-mail; on_links then finds an address for a link without one and passes it to
 * offer. From there handle reads the stored token, decide completes the link or asks, and done
 * lets the waiting link go. The handler's state belongs to the main thread; keyring work goes
 * through off_main, which hops to the keyring's thread and back. While asking_ is set, later links
 * only land in next_, so settling a link has to end in done.
 */
#include "shell/deep_link.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/log_text.h"
#include "base/utf8.h"
#include "bridge/names.h"
#include "keystore/keystore.h"
#include "platform/confirmation.h"
#include "platform/framework/link_delivery.h"
#include "records/env.h"
#include "settings/settings.h"
#include "shell/windows.h"

namespace tavrin::deep_link {
namespace {

using nlohmann::json;

// ASCII only and independent of the locale: bytes of multi-byte characters pass unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Letters outside ASCII must match byte for byte. In decide a mismatch only means that the user is
// asked.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool forbidden_host_char(char c) {
  // The length is spelled out because the set begins with NUL; taken as a C string it would be
  // empty.
  constexpr std::string_view kForbidden("\0\t\n\r #/:<>?@[\\]^|", 17);
  return kForbidden.find(c) != std::string_view::npos;
}

int hex_value(char c) {
  if (digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded and "+" as a blank (or, with `plus_is_plus`, as
// itself); the bytes as they come.
std::string form_bytes(std::string_view in, bool plus_is_plus = false) {
  // The result may be invalid UTF-8. sign_in_of relies on that: it checks an e-mail's raw bytes,
  // which form_decode would already have replaced.
  std::string bytes;
  bytes.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+' && !plus_is_plus) {
      bytes += ' ';
    } else if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 &&
               hex_value(in[i + 2]) >= 0) {
      // "%40" gives 4 * 16 + 0 = 64, "@". A "%" without two hex digits behind it, as in "%4" at
      // the end or "%zz", takes the last branch and stays as written.
      bytes += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      bytes += in[i];
    }
  }
  return bytes;
}

// Invalid UTF-8 as U+FFFD.
std::string valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const size_t n = utf8::sequence_length(bytes);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte goes, so a good sequence right behind a bad byte survives: FF 61 becomes
      // U+FFFD and "a".
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  return out;
}

std::string form_decode(std::string_view in) { return valid_utf8(form_bytes(in)); }

// The code point of a well-formed sequence of `n` bytes.
char32_t code_point(std::string_view seq, size_t n) {
  const auto* s = reinterpret_cast<const unsigned char*>(seq.data());
  if (n == 1) return s[0];
  // The mask keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for four. E2
  // 80 AE gives 0x2, then 0x80, then 0x202E.
  char32_t cp = s[0] & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) cp = (cp << 6) | (s[i] & 0x3F);
  return cp;
}

// C0, DEL, C1 and the line and paragraph separators.
bool control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// The characters that change the direction of the text around them.
bool bidi_formatting(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// The white space that is not a control character: blanks of every width.
bool white_space(char32_t c) {
  return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string code_point_name(char32_t c) {
  char name[16];
  // At least four digits, more when needed: U+000A, U+1F600.
  std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(c));
  return name;
}

constexpr size_t kMaxEmailChars = 254;

// Whether the e-mail may be shown in the question and stored.
Status check_email(std::string_view email) {
  // Counts code points, not bytes, so 254 Cyrillic letters still fit. The first offending
  // character decides the error; the length is judged only after the whole text has passed. An
  // empty text passes.
  size_t chars = 0;
  size_t ats = 0;
  for (std::string_view rest = email; !rest.empty(); ++chars) {
    const size_t n = utf8::sequence_length(rest);
    if (n == 0) return Err("the e-mail is not valid UTF-8");
    const char32_t c = code_point(rest, n);
    if (control(c)) return Err("the e-mail holds the control character " + code_point_name(c));
    if (bidi_formatting(c))
      return Err("the e-mail holds the bidirectional formatting character " + code_point_name(c));
    // Blanks can push a second address into view beside the first.
    if (white_space(c))
      return Err("the e-mail holds the white space character " + code_point_name(c));
    // So can a second "@" after a run of other characters.
    if (c == '@' && ++ats > 1) return Err("the e-mail holds more than one @");
    rest.remove_prefix(n);
  }
  if (chars > kMaxEmailChars) return Err("the e-mail is longer than 254 characters");
  return {};
}

// Calls `pair(key, value)` with each pair of a query, still encoded; a pair
// without "=" has an empty value.
template <typename F>
void parse_pairs(std::string_view query, F pair) {
  // Empty pieces are skipped: "a=1&&b" gives ("a", "1") and ("b", ""). The last piece sets start
  // one past the end, which stops the loop.
  for (size_t start = 0; start <= query.size();) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view text = query.substr(start, amp - start);
    if (!text.empty()) {
      // Only the first "=" splits, so "token=a=b" has the value "a=b". Without one, substr(0,
      // npos) makes the whole piece the key.
      const size_t eq = text.find('=');
      pair(text.substr(0, eq),
           eq == std::string_view::npos ? std::string_view() : text.substr(eq + 1));
    }
    start = amp + 1;
  }
}

void log_line(std::string_view label, std::string_view err) {
  std::fprintf(stderr, "[deep-link] %.*s: %s\n", static_cast<int>(label.size()), label.data(),
               log_text::escape(err).c_str());
}

void not_confirmed() { std::fprintf(stderr, "[deep-link] sign-in link not confirmed\n"); }

void replaced() {
  std::fprintf(stderr, "[deep-link] waiting sign-in link replaced by a newer one\n");
}

// Runs `work` on the keyring's thread, then `then` with its result on the
// main thread: the keyring may take seconds to answer, or never.
template <typename T>
void off_main(Context& ctx, std::function<T()> work, std::function<void(T)> then) {
  // `ctx` is captured by reference and must outlive both hops.
  ctx.keyring.post([&ctx, work = std::move(work), then = std::move(then)]() mutable {
    // `work` runs here, while the closure's captures are built, and so still on the keyring's
    // thread; just the call of `then` is left for the main thread.
    auto done = [then = std::move(then), result = work()]() mutable { then(std::move(result)); };
    if (auto ok = ctx.app.run_on_main_thread(std::move(done)); !ok)
      log_line("sign-in link dropped", ok.error());
  });
}

// Around the e-mail in the question.
constexpr std::string_view kFirstStrongIsolate = "\u2068";
constexpr std::string_view kPopDirectionalIsolate = "\u2069";

}  // namespace

Result<Url> parse_url(std::string_view text) {
  // Leading and trailing C0 controls and blanks go; tabs and newlines inside too.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  // The tests run left to right, so input[0] is read only once a colon is known to exist.
  const size_t colon = input.find(':');
  if (colon == std::string::npos || colon == 0 || !alpha(input[0])) return Err("no scheme");
  Url url;
  for (size_t i = 0; i < colon; ++i) {
    const char c = input[i];
    if (!alpha(c) && !digit(c) && c != '+' && c != '-' && c != '.') return Err("invalid scheme");
    url.scheme += lower(c);
  }
  std::string_view rest = std::string_view(input).substr(colon + 1);
  // The fragment goes before the query is looked for: a "?" behind "#" belongs to the fragment.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos)
    rest = rest.substr(0, hash);
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  const bool special = special_scheme(url.scheme);
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find('/'));
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
      authority = authority.substr(at + 1);
    std::string_view host = authority;
    // A bracketed host keeps its brackets, and the colons inside them are not taken for a port.
    if (host.starts_with("[")) {
      const size_t close = host.find(']');
      if (close == std::string_view::npos) return Err("invalid host");
      std::string_view port = host.substr(close + 1);
      host = host.substr(0, close + 1);
      if (!port.empty() && port[0] != ':') return Err("invalid host");
      authority = port;
    } else if (const size_t pc = host.rfind(':'); pc != std::string_view::npos) {
      // From here on `authority` holds only ":port", or nothing, whichever branch ran.
      authority = host.substr(pc);
      host = host.substr(0, pc);
      for (char c : host)
        if (forbidden_host_char(c)) return Err("invalid host");
    } else {
      authority = {};
      for (char c : host)
        if (forbidden_host_char(c)) return Err("invalid host");
    }
    if (!authority.empty()) {  // ":port"
      std::string_view port = authority.substr(1);
      // Five digits at most keep std::stoi within int: 99999 is the largest value it sees.
      if (port.size() > 5) return Err("invalid port");
      for (char c : port)
        if (!digit(c)) return Err("invalid port");
      // A bare ":" counts as no port; the empty check comes first because std::stoi throws on an
      // empty string.
      if (!port.empty() && std::stoi(std::string(port)) > 65535) return Err("invalid port");
    }
    if (special && host.empty()) return Err("empty host");
    std::string h(host);
    if (special)
      for (char& c : h) c = lower(c);
    url.host = std::move(h);
  } else if (special && url.scheme != "file") {
    return Err("no host");
  }
  // "tavrin:auth?token=x" also arrives here, with no host set, and sign_in_of does not take it for
  // a sign-in link.
  return url;
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  // Decoding follows the split, so an encoded "&" ("%26") stays inside its value.
  parse_pairs(query, [&](std::string_view key, std::string_view value) {
    out.emplace_back(form_decode(key), form_decode(value));
  });
  return out;
}

Result<std::optional<SignIn>> sign_in_of(const Url& url) {
  if (url.scheme != "tavrin" || url.host != "auth") return std::nullopt;
  std::optional<std::string> token;
  std::optional<std::string> email;  // as decoded, checked below
  // A repeated key overwrites the earlier one: "token=a&token=b" gives "b". The temporary behind
  // value_or lives until parse_pairs returns, so the views into it hold.
  parse_pairs(url.query.value_or(""), [&](std::string_view key, std::string_view value) {
    const std::string name = form_decode(key);
    if (name == "token")
      token = form_decode(value);
    else if (name == "email")
      // An e-mail holds no blank, and tagged addresses hold "+".
      email = form_bytes(value, /*plus_is_plus=*/true);
  });
  // Tested before the e-mail, so a link without a token is ignored and not refused for its
  // address.
  if (!token) return std::nullopt;
  if (email)
    if (auto ok = check_email(*email); !ok) return Err(ok.error());
  return SignIn{std::move(*token), std::move(email)};
}

std::string question_text(std::optional<std::string_view> email_of_link, bool replaces_session) {
  std::string text;
  if (email_of_link) {
    text = "Войти в ТАВРИН как ";
    // Right-to-left letters in the address cannot reorder the words around it. The address cannot
    // close the isolate early either: check_email refuses U+2069 in a link's e-mail.
    text += kFirstStrongIsolate;
    text += *email_of_link;
    text += kPopDirectionalIsolate;
    text += "?";
  } else {
    text = "Войти в ТАВРИН по этой ссылке?";
  }
  if (replaces_session) text += "\nТекущий аккаунт будет заменён этим.";
  return text;
}

void Handler::on_gate_state(std::string_view payload_json) {
  // Cleared first, so each early return below leaves the gate as not waiting.
  waiting_email_.reset();
  auto doc = json::parse(payload_json, nullptr, false);
  if (!doc.is_object()) return;
  auto it = doc.find("waitingEmail");
  if (it == doc.end() || !it->is_string()) return;
  auto email = it->get<std::string>();
  if (!email.empty()) waiting_email_ = std::move(email);
}

void Handler::on_links(Context& ctx, std::string_view payload_json) {
  auto doc = json::parse(payload_json, nullptr, false);
  if (!doc.is_array()) return;
  // The whole payload is parsed before any link is acted on; one bad item drops them all.
  std::vector<Url> urls;
  for (const auto& item : doc) {
    if (!item.is_string()) return;
    auto url = parse_url(item.get<std::string>());
    if (!url) return;
    urls.push_back(std::move(*url));
  }
  for (const auto& url : urls) {
    auto link = sign_in_of(url);
    if (!link) {
      log_line("sign-in link refused", link.error());
      continue;
    }
    if (!*link) continue;
    // Each link through the keyring's queue, so that they stay in order.
    const bool in_link = (*link)->email.has_value();
    auto token = std::move((*link)->token);
    auto email = std::move((*link)->email);
    off_main<std::optional<std::string>>(
        ctx,
        [&ctx, in_link]() -> std::optional<std::string> {
          if (in_link) return std::nullopt;
          // A failed read and a missing entry both give none, and the settings file is tried next.
          auto stored = keystore::read(ctx.keyring, keystore::kEmail);
          return stored && *stored ? std::move(*stored) : std::nullopt;
        },
        [self = shared_from_this(), &ctx, in_link, token = std::move(token),
         email = std::move(email)](std::optional<std::string> kept) mutable {
          // The link's own address wins, then the keyring's, then the settings file's, else empty.
          // The file is loaded only when the first two are missing.
          std::string address = in_link ? std::move(*email)
                                : kept  ? std::move(*kept)
                                        : settings::load(ctx.records).auth_email.value_or("");
          self->offer(ctx, {std::move(token), std::move(address), in_link});
        });
  }
}

void Handler::offer(Context& ctx, Link link) {
  if (!asking_) {
    handle(ctx, std::move(link));
    return;
  }
  // Logged only when a link was already waiting; the first to wait replaces nothing.
  if (next_) replaced();
  next_ = std::move(link);
}

void Handler::handle(Context& ctx, Link link) {
  // The keyring's answer, then perhaps the question: later links wait.
  asking_ = true;
  off_main<Result<std::optional<std::string>>>(
      ctx, [&ctx] { return keystore::read(ctx.keyring, keystore::kToken); },
      [self = shared_from_this(), &ctx,
       link = std::move(link)](Result<std::optional<std::string>> stored) mutable {
        self->decide(ctx, std::move(link), stored);
      });
}

void Handler::decide(Context& ctx, Link link, const Result<std::optional<std::string>>& stored) {
  // A keyring that cannot be read may hold a session: ask.
  const bool unknown_or_present = !stored || stored->has_value();
  // Only a link that names the address the sign-in form waits for is its answer.
  if (link.email_in_link && waiting_email_ && ascii_iequal(*waiting_email_, link.email) &&
      !unknown_or_present) {
    complete(ctx, link.token, link.email);
    // Must follow complete: its keyring write is then queued ahead of the token read that done may
    // start, so the next link is judged against this session.
    done(ctx);
    return;
  }
  windows::bring_main_to_front(ctx);
  platform::Window* main = ctx.app.window(windows::kMain);
  auto native = main != nullptr ? main->native_handle() : Result<void*>(Err("no main window"));
  // Without a window to ask over, the link is given up and nothing is stored.
  if (!native || *native == nullptr) {
    not_confirmed();
    done(ctx);
    return;
  }
  const std::optional<std::string_view> named =
      link.email_in_link ? std::optional<std::string_view>(link.email) : std::nullopt;
  // The replacement line appears only when a token was really read. An unreadable keyring leads to
  // the question too, but without claiming that a session exists.
  const platform::Question question{question_text(named, stored && stored->has_value()), "Войти",
                                    "Отмена"};
  auto shown = ctx.confirmation.ask(*native, question,
                                    [self = shared_from_this(), &ctx, link](bool accepted) mutable {
                                      self->answered(ctx, std::move(link), accepted);
                                    });
  // A dialog that could not be opened counts as a refusal.
  if (!shown) {
    not_confirmed();
    done(ctx);
  }
}

void Handler::answered(Context& ctx, Link link, bool accepted) {
  if (accepted)
    complete(ctx, link.token, link.email);
  else
    not_confirmed();
  done(ctx);
}

void Handler::done(Context& ctx) {
  asking_ = false;
  if (next_) {
    // The slot is emptied before handle runs, since moving out of an optional leaves it engaged
    // and the same link would seem to wait again.
    Link waiting = std::move(*next_);
    next_.reset();
    handle(ctx, std::move(waiting));
  }
}

void complete(Context& ctx, std::string_view token, std::string_view email) {
  // Each closure owns copies, because the views may be gone once complete returns.
  off_main<Status>(
      ctx,
      [&ctx, token = std::string(token), email = std::string(email)] {
        Status saved = keystore::write(ctx.keyring, keystore::kToken, token);
        // The e-mail is written only after the token went in.
        if (saved) saved = keystore::write(ctx.keyring, keystore::kEmail, email);
        return saved;
      },
      [&ctx, token = std::string(token), email = std::string(email)](Status saved) {
        if (!saved) log_line("Secret Service save failed", saved.error());
        auto s = settings::load(ctx.records);
        // After a failed keyring write the file's token stays; the address is updated either way.
        if (saved) s.auth_token.reset();  // an older version's session, replaced
        s.auth_email = email;
        if (auto ok = settings::save(ctx.records, s); !ok) {
          log_line("settings save failed", ok.error());
          return;
        }
        // Without the replace handler, dump would throw on invalid UTF-8.
        const std::string payload = json{{"token", token}, {"email", email}}.dump(
            -1, ' ', false, json::error_handler_t::replace);
        (void)ctx.app.emit(bridge::event("auth-deep-link"), payload);  // a failed emit is dropped
        windows::bring_main_to_front(ctx);
      });
}

static_assert(bridge::is_event(platform::kNewUrlEvent));

Status listen(Context& ctx) {
  // Must be owned by a shared_ptr, as shared_from_this needs one. Both listeners share this
  // handler, so the gate's state reaches the links' decisions.
  auto handler = std::make_shared<Handler>();
  ctx.app.listen(std::string(platform::kNewUrlEvent),
                 [handler, &ctx](std::string_view payload) { handler->on_links(ctx, payload); });
  ctx.app.listen(std::string(kGateStateEvent),
                 [handler](std::string_view payload) { handler->on_gate_state(payload); });
  // Last, so that links queued before now find both listeners in place.
  ctx.links.start(ctx.app);
  return {};
}

}  // namespace tavrin::deep_link
