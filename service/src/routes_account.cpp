// Accounts (sign-in by mailed code or password, sessions) and the
// account's dictionary of terms.
#include <sodium.h>

#include <cstdio>
#include <string>

#include "service_impl.h"

namespace tavrin::service {
namespace {

// Counted in characters, not bytes: a term of 64 Cyrillic letters takes 128 bytes and still fits.
constexpr size_t kMaxTermChars = 64;
constexpr size_t kMaxTerms = 100;
// The upper bound is in bytes, to limit what gets hashed, while the lower one is in characters:
// eight Cyrillic letters are enough, though they take 16 bytes.
constexpr size_t kMaxPasswordBytes = 1024;
constexpr size_t kMinPasswordChars = 8;
// Ten minutes, or 600000 ms, added to the current time when a code is saved.
constexpr std::int64_t kCodeTtlMs = 10 * 60 * 1000;
constexpr int kMaxCodeAttempts = 5;

}  // namespace

// Handlers return a value or a Failure and leave the answer to the wrapper. Those under authed
// also receive the account; logout runs under plain and calls authenticate itself.
void Service::Impl::account_routes() {
  svr.Post("/auth/check-email",
           plain([this](const httplib::Request& req, httplib::Response&) -> Checked<json> {
             auto body = body_of(req);
             if (!body) return std::unexpected(body.error());
             auto email = email_field(*body);
             if (!email) return std::unexpected(email.error());
             auto account = store->find_account(*email);
             if (!account) return fail(500, account.error());
             // False both for an address without an account and for an account that has no
             // password yet.
             return json{{"hasPassword", *account && !(*account)->password_hash.empty()}};
           }));
  svr.Post("/auth/request",
           plain([this](const httplib::Request& req, httplib::Response&) -> Checked<json> {
             return request_code(req);
           }));
  svr.Post("/auth/verify",
           plain([this](const httplib::Request& req, httplib::Response&) -> Checked<json> {
             return verify_code(req);
           }));
  svr.Post("/auth/login",
           plain([this](const httplib::Request& req, httplib::Response&) -> Checked<json> {
             return login(req);
           }));
  svr.Post(session_route("POST", "/auth/logout"),
           plain([this](const httplib::Request& req, httplib::Response&) -> Checked<json> {
             auto account = authenticate(req);
             if (!account) return std::unexpected(account.error());
             // Sessions are deleted by the digest of their token, not the token itself.
             // authenticate must have succeeded first, since *bearer(req) is read here without a
             // check of its own.
             if (auto st = store->delete_session(digest(*bearer(req))); !st)
               return fail(500, st.error());
             return json{{"ok", true}};
           }));
  svr.Post(session_route("POST", "/auth/set-password"),
           authed([this](const httplib::Request& req, const Account& a, auto&) -> Checked<json> {
             return set_password(req, a);
           }));
}

Checked<json> Service::Impl::request_code(const httplib::Request& req) {
  auto body = body_of(req);
  if (!body) return std::unexpected(body.error());
  auto email = email_field(*body);
  if (!email) return std::unexpected(email.error());
  char code[8];
  // The padding keeps leading zeros, so 42 becomes 000042; verify_code accepts nothing but six
  // digits. The buffer of 8 holds these and the NUL.
  std::snprintf(code, sizeof code, "%06u", randombytes_uniform(1000000));
  // The store gets only the code's digest and an absolute expiry time, so verify_code has to hash
  // what it is given before comparing.
  if (auto st = store->save_code(*email, digest(code), now_ms() + kCodeTtlMs); !st)
    return fail(500, st.error());
  if (opt.test_control) control.remember_code(*email, code);
  log("[mail] code for " + *email + ": " + code);
  return json{{"ok", true}};
}

// Exchanges a code from request_code for a session. The checks run from cheap to decisive: the
// code's shape, a stored row that hasn't expired, the attempt count, and last the digest.
Checked<json> Service::Impl::verify_code(const httplib::Request& req) {
  auto body = body_of(req);
  if (!body) return std::unexpected(body.error());
  auto email = email_field(*body);
  if (!email) return std::unexpected(email.error());
  auto code = string_field(*body, "code");
  if (!code) return std::unexpected(code.error());
  if (code->size() != 6 || code->find_first_not_of("0123456789") != std::string::npos)
    return fail(400, "code must be six digits");
  auto row = store->code(*email);
  if (!row) return fail(500, row.error());
  // An address with no stored code and one whose code ran out get the same answer. The row is
  // tested before it is dereferenced.
  if (!*row || (*row)->expires_ms <= now_ms()) return fail(401, "code expired, request a new one");
  // Tested before the comparison, so once the stored count reaches 5 even the right code gets 429
  // and a new one must be requested.
  if ((*row)->attempts >= kMaxCodeAttempts)
    return fail(429, "too many attempts, request a new code");
  std::string given = digest(*code);
  // sodium_memcmp reads the same number of bytes from both sides, so the lengths must match first.
  // Its running time doesn't depend on where the digests differ.
  if (given.size() != (*row)->code_hash.size() ||
      sodium_memcmp(given.data(), (*row)->code_hash.data(), given.size()) != 0) {
    (void)store->bump_code_attempts(*email);
    return fail(401, "wrong code");
  }
  (void)store->delete_code(*email);
  // There is no separate sign-up: the first verified code for an address creates its account.
  auto account = store->get_or_create_account(*email, now_ms());
  if (!account) return fail(500, account.error());
  return issue_session(*account);
}

Checked<json> Service::Impl::login(const httplib::Request& req) {
  auto body = body_of(req);
  if (!body) return std::unexpected(body.error());
  auto email = email_field(*body);
  if (!email) return std::unexpected(email.error());
  auto password = string_field(*body, "password");
  if (!password) return std::unexpected(password.error());
  auto account = store->find_account(*email);
  if (!account) return fail(500, account.error());
  // An unknown address, an oversized password and a wrong one share a single answer. The order
  // matters: *account is tested before it is dereferenced, and the length before any hashing.
  if (!*account || password->size() > kMaxPasswordBytes ||
      !password_matches((*account)->password_hash, *password))
    return fail(401, "wrong e-mail or password");
  return issue_session(**account);
}

// Sets a first password or replaces an old one. The current password is asked for only when the
// account already has a hash, so someone who signed in by code can set one without it.
Checked<json> Service::Impl::set_password(const httplib::Request& req, const Account& a) {
  auto body = body_of(req);
  if (!body) return std::unexpected(body.error());
  auto fresh = string_field(*body, "newPassword");
  if (!fresh) return std::unexpected(fresh.error());
  auto current = optional_string(*body, "currentPassword");
  if (!current) return std::unexpected(current.error());
  auto chars = utf8_length(*fresh);
  // Text that utf8_length rejects has no character count and gets the same answer as a password
  // that is too short.
  if (!chars || *chars < kMinPasswordChars)
    return fail(400, "password must be at least 8 characters");
  if (fresh->size() > kMaxPasswordBytes) return fail(400, "password is too long");
  if (!a.password_hash.empty()) {
    // The outer test covers a field that is missing or null, the inner one an empty string; only
    // after both may **current be read.
    if (!*current || (*current)->empty()) return fail(400, "current password required");
    if (!password_matches(a.password_hash, **current))
      return fail(403, "current password is wrong");
  }
  auto hash = hash_password(*fresh);
  if (!hash) return std::unexpected(hash.error());
  if (auto st = store->set_password_hash(a.id, *hash); !st) return fail(500, st.error());
  return json{{"ok", true}};
}

void Service::Impl::dictionary_routes() {
  svr.Get("/dictionary", authed([this](const httplib::Request&, const Account& a,
                                       httplib::Response&) { return terms_of(a); }));
  svr.Post(session_route("POST", "/dictionary"),
           authed([this](const httplib::Request& req, const Account& a, httplib::Response&) {
             return change_term(req, a, true);
           }));
  svr.Delete(session_route("DELETE", "/dictionary"),
             authed([this](const httplib::Request& req, const Account& a, httplib::Response&) {
               return change_term(req, a, false);
             }));
}

Checked<json> Service::Impl::terms_of(const Account& a) {
  auto terms = store->terms(a.id);
  if (!terms) return fail(500, terms.error());
  return json{{"terms", *terms}};
}

// Adds or removes one term and answers with the whole list as it then stands, so the client needs
// no second request. The term is trimmed on both paths, so " foo " removes what was added as
// "foo".
Checked<json> Service::Impl::change_term(const httplib::Request& req, const Account& a, bool add) {
  auto body = body_of(req);
  if (!body) return std::unexpected(body.error());
  auto raw = string_field(*body, "term");
  if (!raw) return std::unexpected(raw.error());
  std::string term = trim(*raw);
  if (add) {
    auto chars = utf8_length(term);
    // Empty text is valid UTF-8 of length 0, so it needs its own test. The !chars test must stay
    // ahead of the length limit, which dereferences chars.
    if (term.empty()) return fail(422, "term is empty");
    if (!chars) return fail(422, "term is not valid UTF-8");
    if (has_control_chars(term)) return fail(422, "term contains control characters");
    if (*chars > kMaxTermChars) return fail(422, "term is longer than 64 characters");
    auto existing = store->terms(a.id);
    if (!existing) return fail(500, existing.error());
    // The limit comes before the duplicate check: with 100 terms stored, adding one that is
    // already there gives 422, not 409.
    if (existing->size() >= kMaxTerms) return fail(422, "dictionary is full");
    auto added = store->add_term(a.id, term);
    if (!added) return fail(500, added.error());
    if (!*added) return fail(409, "term already in dictionary");
  } else {
    // Removal skips the text checks, as a term that could not have been added is simply not found
    // and gives 404.
    auto removed = store->remove_term(a.id, term);
    if (!removed) return fail(500, removed.error());
    if (!*removed) return fail(404, "term not in dictionary");
  }
  return terms_of(a);
}

}  // namespace tavrin::service
