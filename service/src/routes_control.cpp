// The test control interface (only with Options::test_control): scripts what
// the service answers and shows what it received.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "service_impl.h"

namespace tavrin::service {
namespace {

// The body's field 'texts', an array of strings: all of them, or a failure
// when any is not a string.
Checked<std::vector<std::string>> texts_field(const json& body) {
  // A body without the field, or with anything but an array there, fails the same way. An empty
  // array passes as an empty list, so a request with no texts succeeds and queues nothing.
  auto it = body.find("texts");
  if (it == body.end() || !it->is_array())
    return fail(400, "field 'texts' must be an array of strings");
  std::vector<std::string> texts;
  for (const auto& t : *it) {
    // Returns at the first element that is not a string. The strings collected so far are local
    // and go with it, so ["a", 5] leaves nothing behind for the caller to undo.
    if (!t.is_string()) return fail(400, "field 'texts' must be an array of strings");
    texts.push_back(t.get<std::string>());
  }
  return texts;
}

}  // namespace

// Control routes take no journal entry and no fault: 200 and the body, or the
// failure.
httplib::Server::Handler Service::Impl::control_handler(Body body) {
  // The returned handler owns its body function, because the server calls it long after this
  // registration call has ended.
  return [body = std::move(body)](const httplib::Request& req, httplib::Response& res) {
    auto out = body(req, res);
    if (!out) return send_failure(res, out.error());
    send_json(res, 200, *out);
  };
}

// Registers the three groups. Each verb and path pair occurs once, so the order of these calls
// does not decide which handler answers a request.
void Service::Impl::control_routes() {
  control_answer_routes();
  control_data_routes();
  control_record_routes();
}

// What the service answers next: transcripts, preview texts, result answers,
// faults and preview settings.
void Service::Impl::control_answer_routes() {
  // Queues the request's `texts` through `push`, all or none.
  const auto push_texts = [this](void (ScriptedEngine::*push)(std::string)) {
    // The handler takes the member pointer by value: push_texts and its parameter are gone by the
    // time a request arrives. The same code thus fills either queue, depending on the pointer
    // given at registration.
    return control_handler(
        [this, push](const httplib::Request& req, httplib::Response&) -> Checked<json> {
          auto body = body_of(req);
          if (!body) return std::unexpected(body.error());
          auto texts = texts_field(*body);
          if (!texts) return std::unexpected(texts.error());
          // Reached only when the whole array has been checked. The strings are moved out one by
          // one in the order of the request.
          for (auto& t : *texts) (engine.*push)(std::move(t));
          return json{{"ok", true}};
        });
  };
  svr.Post("/__control/transcripts", push_texts(&ScriptedEngine::push));
  svr.Delete("/__control/transcripts",
             control_handler([this](const httplib::Request&, httplib::Response&) -> Checked<json> {
               engine.clear();
               return json{{"ok", true}};
             }));
  svr.Post("/__control/preview-texts", push_texts(&ScriptedEngine::push_preview));
  svr.Delete("/__control/preview-texts",
             control_handler([this](const httplib::Request&, httplib::Response&) -> Checked<json> {
               engine.clear_previews();
               return json{{"ok", true}};
             }));
  svr.Post("/__control/result", control_handler([this](const httplib::Request& req,
                                                       httplib::Response&) -> Checked<json> {
             auto body = body_of(req);
             if (!body) return std::unexpected(body.error());
             auto status = string_field(*body, "status");
             if (!status) return std::unexpected(status.error());
             // The answer is built up from checked fields alone, so other fields of the request
             // are dropped. GET /transcribe/result later returns this object as it stands, ahead
             // of any stored result.
             json answer{{"status", *status}};
             if (*status == "error") {
               auto r = body->find("recoverable");
               // The field may be left out, in which case the answer lacks it too. A null counts
               // as present and is refused, since it is not a boolean; recovery_id below follows
               // the same rule for strings.
               if (r != body->end() && !r->is_boolean())
                 return fail(400, "field 'recoverable' must be a boolean");
               if (r != body->end()) answer["recoverable"] = *r;
               auto id = body->find("recovery_id");
               if (id != body->end() && !id->is_string())
                 return fail(400, "field 'recovery_id' must be a string");
               if (id != body->end()) answer["recovery_id"] = *id;
             } else if (*status == "done") {
               auto text = body->find("text");
               if (text == body->end() || !text->is_string())
                 return fail(400, "field 'text' must be a string");
               // For "done" the text is required, unlike the optional fields of an error. An empty
               // string is accepted.
               answer["text"] = *text;
             } else if (*status != "unknown") {
               // "unknown" gets through with no further fields, and any other name stops here
               // before something is queued.
               return fail(400, "status must be done, error or unknown");
             }
             // A missing count means 1, and a smaller one is raised to 1: both 0 and -3 register
             // the answer for one use.
             control.add_result_answer(std::move(answer), std::max(1, body->value("count", 1)));
             return json{{"ok", true}};
           }));
  svr.Delete("/__control/result",
             control_handler([this](const httplib::Request&, httplib::Response&) -> Checked<json> {
               control.clear_result_answers();
               return json{{"ok", true}};
             }));
  svr.Post("/__control/faults", control_handler([this](const httplib::Request& req,
                                                       httplib::Response&) -> Checked<json> {
             auto body = body_of(req);
             if (!body) return std::unexpected(body.error());
             auto endpoint = string_field(*body, "endpoint");
             if (!endpoint) return std::unexpected(endpoint.error());
             auto kind_name = string_field(*body, "kind");
             if (!kind_name) return std::unexpected(kind_name.error());
             // The name is turned into a kind before the fault is filled in, so a misspelt kind is
             // reported to the test instead of being stored as some default.
             auto kind = fault_kind_from_name(*kind_name);
             if (!kind) return fail(400, "unknown fault kind '" + *kind_name + "'");
             Fault f;
             f.kind = *kind;
             f.status = body->value("status", 500);
             // The delay is brought into range rather than refused: -5 becomes 0 and 90000 becomes
             // 60000. The status further down is treated differently, as a value outside 100 to
             // 599 fails the request.
             f.delay_ms = std::clamp(body->value("delay_ms", 0), 0, 60000);
             // A string is used as its bare characters, without JSON quotes, which lets a test
             // script a body that is not JSON. Any other value is serialised, so an object is
             // given as JSON text.
             if (auto b = body->find("body"); b != body->end())
               f.body = b->is_string() ? b->get<std::string>() : b->dump();
             if (f.status < 100 || f.status > 599) return fail(400, "invalid status");
             // Comes after the last check, so a refused request leaves the scripted faults as they
             // were. The count has the same lower bound of 1 as for result answers.
             control.add_fault(*endpoint, f, std::max(1, body->value("count", 1)));
             return json{{"ok", true}};
           }));
  svr.Delete("/__control/faults",
             control_handler([this](const httplib::Request&, httplib::Response&) -> Checked<json> {
               control.clear_faults();
               return json{{"ok", true}};
             }));
  svr.Post(
      "/__control/preview-config",
      control_handler([this](const httplib::Request& req, httplib::Response&) -> Checked<json> {
        auto body = body_of(req);
        if (!body) return std::unexpected(body.error());
        json overrides = json::object();
        // Splits the body in two: 'notice' has its own setter, and every other key is collected as
        // an override without a check of its name or value.
        for (const auto& [k, v] : body->items()) {
          if (k == "notice") {
            // This is the one check that can fail in the loop, and it comes before set_notice. A
            // bad notice therefore changes neither the notice nor the overrides.
            if (!v.is_null() && !(v.is_object() && v.contains("id")))
              return fail(400, "notice must be null or an object with an id");
            // A null takes the notice away. When the key is missing from the body this line is not
            // reached, and the current notice stays.
            control.set_notice(v.is_null() ? std::nullopt : std::optional<json>(v));
          } else {
            overrides[k] = v;
          }
        }
        // Called once with all the collected keys, even when there are none. GET /preview-config
        // lays them over its defaults.
        control.set_preview_overrides(overrides);
        return json{{"ok", true}};
      }));
}

// What the service holds: staff replies, accounts and the published update.
void Service::Impl::control_data_routes() {
  // A staff reply, a new status, or both; every field is checked before
  // anything is stored. Answers the reply (when one was given) and the
  // ticket as it is afterwards.
  svr.Post("/__control/support/reply", control_handler([this](const httplib::Request& req,
                                                              httplib::Response&) -> Checked<json> {
             auto body = body_of(req);
             if (!body) return std::unexpected(body.error());
             auto id = body->find("ticket_id");
             // Takes a JSON integer only; the string "12" and the number 12.0 are refused.
             if (id == body->end() || !id->is_number_integer())
               return fail(400, "field 'ticket_id' must be an integer");
             auto text = optional_string(*body, "body");
             if (!text) return std::unexpected(text.error());
             auto status = optional_string(*body, "status");
             if (!status) return std::unexpected(status.error());
             if (*status && !known_ticket_status(**status))
               return fail(400, "status must be open, in_progress or closed");
             // The outer level of both values was checked above and holds a failure; the inner one
             // tells whether the field was sent. Here both inner ones are empty, so there would be
             // nothing to do.
             if (!*text && !*status) return fail(400, "give a reply body, a status or both");
             // The id goes back to text to pass through the same checks as an id in a path: -5
             // becomes "-5" and gets a 404 for its sign. The request names no account, so 0 stands
             // where the user routes pass the account's id.
             auto t = find_ticket(0, std::to_string(id->get<std::int64_t>()));
             if (!t) return std::unexpected(t.error());
             json out = json::object();
             if (*text) {
               // The reply goes first because add_reply can still refuse the text, for example
               // when it is blank. The status is then left unchanged. The flag true marks a staff
               // reply, which a closed ticket accepts too.
               auto reply = add_reply(*t, **text, true);
               if (!reply) return reply;
               out = std::move(*reply);
             }
             if (*status) {
               if (auto st = store->set_ticket_status(t->id, **status, now_ms()); !st)
                 return fail(500, st.error());
             }
             // Read again because t was fetched before the writes and still has the old status.
             auto after = store->ticket(0, t->id);
             if (!after) return fail(500, after.error());
             if (!*after) return fail(500, "ticket vanished");
             out["ticket"] = ticket_json(**after);
             return out;
           }));
  svr.Post(
      "/__control/account",
      control_handler([this](const httplib::Request& req, httplib::Response&) -> Checked<json> {
        auto body = body_of(req);
        if (!body) return std::unexpected(body.error());
        auto email = email_field(*body);
        if (!email) return std::unexpected(email.error());
        // The account is made when the address has none yet, so a test can prepare a plan before
        // the first sign-in.
        auto a = store->get_or_create_account(*email, now_ms());
        if (!a) return fail(500, a.error());
        // set_plan takes all the values at once, so fields missing from the request are filled
        // with the account's current ones and stay as they are.
        std::string plan = body->value("plan", a->plan);
        bool unlimited = body->value("legacy_unlimited", a->legacy_unlimited);
        std::optional<std::int64_t> until = a->active_until_ms;
        // Three cases: a missing field keeps the current end, an integer sets a new one, and any
        // other value, such as null, removes it.
        if (auto u = body->find("active_until_ms"); u != body->end())
          until = u->is_number_integer() ? std::optional(u->get<std::int64_t>()) : std::nullopt;
        if (auto st = store->set_plan(a->id, plan, unlimited, until); !st)
          return fail(500, st.error());
        // Adds to the usage through the call that transcribe makes for an upload's seconds. A
        // value that is not a number is skipped.
        if (auto s = body->find("add_used_seconds"); s != body->end() && s->is_number())
          (void)store->add_usage(a->id, s->get<double>(), now_ms());
        return json{{"ok", true}, {"id", a->id}};
      }));
  svr.Post(
      "/__control/update",
      control_handler([this](const httplib::Request& req, httplib::Response&) -> Checked<json> {
        auto body = body_of(req);
        if (!body) return std::unexpected(body.error());
        auto version = string_field(*body, "version");
        if (!version) return std::unexpected(version.error());
        if (version->empty()) return fail(400, "field 'version' must not be empty");
        auto path = string_field(*body, "package_path");
        if (!path) return std::unexpected(path.error());
        auto signature = string_field(*body, "signature");
        if (!signature) return std::unexpected(signature.error());
        auto notes = optional_string(*body, "notes");
        if (!notes) return std::unexpected(notes.error());
        auto date = optional_string(*body, "pub_date");
        if (!date) return std::unexpected(date.error());
        std::error_code ec;
        std::ifstream in(*path, std::ios::binary);
        // The check for a regular file is needed beside the stream's state, since some platforms
        // let a directory be opened. The overload with an error code reports a bad path without
        // throwing.
        if (!std::filesystem::is_regular_file(*path, ec) || !in)
          return fail(400, "cannot read the package file " + *path);
        // Loads the whole package, so later changes to the file do not alter what was published.
        // The extra parentheses keep the line from being parsed as a function declaration.
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) return fail(400, "cannot read the package file " + *path);
        auto package = std::make_shared<const std::string>(std::move(bytes));
        // Taken before the pointer is moved into the update; after that package is null and has no
        // size to ask for.
        const size_t size = package->size();
        control.set_update(
            PublishedUpdate{*version, *notes, *date, std::move(package), *signature});
        return json{{"ok", true}, {"url", package_url()}, {"bytes", size}};
      }));
  svr.Delete("/__control/update",
             control_handler([this](const httplib::Request&, httplib::Response&) -> Checked<json> {
               control.set_update(std::nullopt);
               return json{{"ok", true}};
             }));
}

// What the service recorded: mailed codes and the request journal.
void Service::Impl::control_record_routes() {
  svr.Get("/__control/mail",
          control_handler([this](const httplib::Request& req, httplib::Response&) -> Checked<json> {
            auto code = control.last_code(req.get_param_value("email"));
            // An address with no code is a 404, so a test that polls can tell it from a code.
            if (!code) return fail(404, "no code mailed to that address");
            return json{{"code", *code}};
          }));
  svr.Get("/__control/journal",
          control_handler([this](const httplib::Request&, httplib::Response&) -> Checked<json> {
            return json{{"requests", control.journal()}};
          }));
  svr.Delete("/__control/journal",
             control_handler([this](const httplib::Request&, httplib::Response&) -> Checked<json> {
               control.clear_journal();
               return json{{"ok", true}};
             }));
}

}  // namespace tavrin::service
