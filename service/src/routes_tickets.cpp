// Support tickets and their replies.
#include <string>

#include "service_impl.h"

namespace tavrin::service {
namespace {

// Lets a signed-in account open tickets, list them, read one with its replies and add a reply.
// Each route passes the account's id to the store, directly or through find_ticket, and turns
// store errors into a 500. The ticket lookup, add_reply, the status check and the JSON for tickets
// are shared with the staff reply route of the test control interface, so a change to them shows
// on both sides. Texts are trimmed and measured before the store sees them.
constexpr size_t kMaxSubjectChars = 200;
// Holds for the first text of a ticket and for each reply. The failure messages spell the limits
// out as digits, so they must be changed together with the constants.
constexpr size_t kMaxBodyChars = 10000;

}  // namespace

void Service::Impl::ticket_routes() {
  svr.Post(session_route("POST", "/api/support"),
           authed([this](const httplib::Request& req, const Account& a, httplib::Response&) {
             return open_ticket(req, a);
           }));
  // Must be registered before the pattern below, which matches "me" as well: the server takes the
  // first handler that fits.
  svr.Get("/api/support/me", authed([this](const httplib::Request&, const Account& a,
                                           httplib::Response&) -> Checked<json> {
            auto list = store->tickets(a.id);
            if (!list) return fail(500, list.error());
            json out = json::array();
            for (const auto& t : *list) out.push_back(ticket_json(t));
            return json{{"tickets", out}};
          }));
  svr.Get(R"(/api/support/([^/]+))", authed([this](const httplib::Request& req, const Account& a,
                                                   httplib::Response&) -> Checked<json> {
            auto t = find_ticket(a.id, req.matches[1]);
            if (!t) return std::unexpected(t.error());
            // Replies are fetched by ticket id alone, so find_ticket has to come first: it is the
            // step that ties the ticket to the account.
            auto replies = store->replies(t->id);
            if (!replies) return fail(500, replies.error());
            json list = json::array();
            for (const auto& r : *replies) list.push_back(reply_json(r));
            return json{{"ticket", ticket_json(*t)}, {"replies", list}};
          }));
  svr.Post(session_route("POST", R"(/api/support/([^/]+)/reply)"),
           authed([this](const httplib::Request& req, const Account& a,
                         httplib::Response&) -> Checked<json> {
             auto t = find_ticket(a.id, req.matches[1]);
             if (!t) return std::unexpected(t.error());
             auto body = body_of(req);
             if (!body) return std::unexpected(body.error());
             auto text = string_field(*body, "body");
             if (!text) return std::unexpected(text.error());
             return add_reply(*t, *text, false);
           }));
}

json Service::Impl::ticket_json(const Ticket& t) {
  return json{{"id", t.id},
              {"subject", t.subject},
              {"status", t.status},
              {"updated_at", iso_time(t.updated_ms)},
              {"created_at", iso_time(t.created_ms)},
              {"body", t.body}};
}

json Service::Impl::reply_json(const Reply& r) {
  return json{
      {"is_admin", r.is_admin ? 1 : 0}, {"created_at", iso_time(r.created_ms)}, {"body", r.body}};
}

Checked<Ticket> Service::Impl::find_ticket(std::int64_t account, const std::string& id_text) {
  std::int64_t id = 0;
  // At most 18 digits, as any such number fits in 64 bits and std::stoll cannot overflow.
  // Malformed ids get the same 404 as absent ones.
  if (id_text.empty() || id_text.size() > 18 ||
      id_text.find_first_not_of("0123456789") != std::string::npos)
    return fail(404, "ticket not found");
  id = std::stoll(id_text);
  auto t = store->ticket(account, id);
  if (!t) return fail(500, t.error());
  if (!*t) return fail(404, "ticket not found");
  return **t;
}

Checked<json> Service::Impl::open_ticket(const httplib::Request& req, const Account& a) {
  auto body = body_of(req);
  if (!body) return std::unexpected(body.error());
  auto subject = string_field(*body, "subject");
  if (!subject) return std::unexpected(subject.error());
  auto text = string_field(*body, "body");
  if (!text) return std::unexpected(text.error());
  std::string s = trim(*subject), b = trim(*text);
  if (s.empty() || b.empty()) return fail(400, "subject and body are required");
  // Counts characters, not bytes: a subject of 200 Cyrillic letters takes 400 bytes and still
  // passes. No value means broken UTF-8.
  auto sc = utf8_length(s), bc = utf8_length(b);
  if (!sc || !bc) return fail(400, "text is not valid UTF-8");
  if (*sc > kMaxSubjectChars) return fail(400, "subject is longer than 200 characters");
  if (*bc > kMaxBodyChars) return fail(400, "body is longer than 10000 characters");
  auto id = store->add_ticket(a.id, s, b, now_ms());
  if (!id) return fail(500, id.error());
  // Reads the ticket back, so the answer carries the status and times the store gave it.
  auto t = store->ticket(a.id, *id);
  if (!t || !*t) return fail(500, "ticket vanished");
  return json{{"ticket", ticket_json(**t)}};
}

bool Service::Impl::known_ticket_status(const std::string& status) {
  return status == "open" || status == "in_progress" || status == "closed";
}

// Checks the text before anything is stored: {reply} or a failure.
Checked<json> Service::Impl::add_reply(const Ticket& t, const std::string& text, bool is_admin) {
  std::string b = trim(text);
  auto chars = utf8_length(b);
  if (b.empty()) return fail(400, "reply is empty");
  if (!chars) return fail(400, "text is not valid UTF-8");
  if (*chars > kMaxBodyChars) return fail(400, "reply is longer than 10000 characters");
  // Tested on the ticket as the caller read it. Staff may still answer a closed ticket.
  if (t.status == "closed" && !is_admin) return fail(409, "ticket is closed");
  auto r = store->add_reply(t.id, is_admin, b, now_ms());
  if (!r) return fail(500, r.error());
  return json{{"reply", reply_json(*r)}};
}

}  // namespace tavrin::service
