// Transcription: the preview settings, uploads (whole answers or an NDJSON
// stream), stored results and restyling a text.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "service_impl.h"
#include "text_style.h"
#include "wav.h"

namespace tavrin::service {
namespace {

// Turns an uploaded recording into text and answers it whole or as a stream of JSON lines, and
// also serves preview settings, stored results and restyling. An upload passes through transcribe
// in a fixed order: account, parallel slot, body, journal, faults, part checks, quota, engine.
// Previews share the path but take no slot, fault or quota and leave after the engine's preview.
// Finished text is stored under the request's id before the answer goes out, so a client that
// loses the answer can fetch it from the result route.
struct Upload {
  // A view into the content of the part it came from, so the parts must outlive the Upload and
  // stay unmoved.
  std::string_view audio;
  bool postprocess = false;
  std::optional<std::string> style;
  std::optional<std::string> client_request_id;
};

// Parts in order: audio, postprocess, then style and client_request_id when sent.
Checked<Upload> read_upload(const std::vector<Part>& parts) {
  static constexpr std::string_view kOrder[] = {"audio", "postprocess", "style",
                                                "client_request_id"};
  Upload up;
  // Index of the earliest part still allowed. For audio, postprocess, client_request_id it goes 1,
  // 2, 4; a style sent after that has index 2 and is out of order. A repeated part fails the same
  // way.
  size_t next = 0;
  for (const auto& p : parts) {
    size_t idx = 0;
    while (idx < std::size(kOrder) && kOrder[idx] != p.name) ++idx;
    if (idx == std::size(kOrder)) return fail(400, "unexpected part '" + p.name + "'");
    if (idx < next) return fail(400, "part '" + p.name + "' is out of order");
    // Only the first two parts are required. If postprocess comes first, its index 1 is past next
    // at 0, and audio is named as missing.
    if (next < 2 && idx > next)
      return fail(400, "missing part '" + std::string(kOrder[next]) + "'");
    next = idx + 1;
    if (p.name == "audio") {
      if (p.filename.empty()) return fail(400, "part 'audio' must be a file");
      up.audio = p.content;
    } else if (p.name == "postprocess") {
      if (p.content != "true" && p.content != "false")
        return fail(400, "part 'postprocess' must be true or false");
      up.postprocess = p.content == "true";
    } else if (p.name == "style") {
      up.style = p.content;
    } else {
      up.client_request_id = p.content;
    }
  }
  // Catches what the loop cannot see: an empty list, or one that ends after audio.
  if (next < 2) return fail(400, "missing part '" + std::string(kOrder[next]) + "'");
  return up;
}

// Word-sized pieces whose concatenation is the text; at least one.
std::vector<std::string> delta_pieces(const std::string& text) {
  std::vector<std::string> out;
  constexpr size_t kWordsPerPiece = 3;
  size_t start = 0, words = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // The third space closes a piece and stays in it: "a b c d e" gives "a b c " and "d e".
    // Nothing is dropped, so the pieces join to the exact text.
    if (text[i] == ' ' && ++words == kWordsPerPiece) {
      out.push_back(text.substr(start, i + 1 - start));
      start = i + 1;
      words = 0;
    }
  }
  // Adds the rest, if there is one. An empty text yields a single empty piece.
  if (start < text.size() || out.empty()) out.push_back(text.substr(start));
  return out;
}

}  // namespace

void Service::Impl::transcription_routes() {
  svr.Get("/preview-config", authed([this](const httplib::Request&, const Account&,
                                           httplib::Response&) -> Checked<json> {
            json cfg{{"window_sec", 30},     {"first_tick_sec", 2}, {"fast_step_sec", 2},
                     {"fast_until_sec", 10}, {"tick_sec", 4},       {"incremental_enabled", true}};
            json overrides = control.preview_overrides();
            // Overrides replace defaults of the same name or add new keys; the notice is set
            // afterwards and so wins over both.
            for (const auto& [k, v] : overrides.items()) cfg[k] = v;
            if (auto notice = control.notice()) cfg["notice"] = *notice;
            return cfg;
          }));
  svr.Post(session_route("POST", "/transcribe"),
           [this](const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader) { transcribe(req, res, reader); });
  svr.Get("/transcribe/result", authed([this](const httplib::Request& req, const Account& a,
                                              httplib::Response&) -> Checked<json> {
            std::string id = req.get_param_value("request_id");
            if (id.empty()) return fail(400, "missing request_id");
            // Scripted answers come before the store and are taken whatever the id is. A request
            // without an id has failed by now and uses none up.
            if (opt.test_control) {
              if (auto answer = control.take_result_answer()) return *answer;
            }
            auto r = store->result(a.id, id);
            if (!r) return fail(500, r.error());
            if (!*r) return json{{"status", "unknown"}};
            return json{{"status", (*r)->status}, {"text", (*r)->text}};
          }));
  svr.Post(session_route("POST", "/normalize"),
           authed([this](const httplib::Request& req, const Account&,
                         httplib::Response&) -> Checked<json> {
             auto body = body_of(req);
             if (!body) return std::unexpected(body.error());
             auto text = string_field(*body, "text");
             if (!text) return std::unexpected(text.error());
             auto style = string_field(*body, "style");
             if (!style) return std::unexpected(style.error());
             auto out = apply_style(*text, *style);
             if (!out) return fail(400, "unknown style '" + *style + "'");
             return json{{"text", *out}};
           }));
}

// The parts of an upload as they arrive. The size limit holds for what is
// read, whatever the framing: a chunked body declares no length up front.
Checked<std::vector<Part>> Service::Impl::read_parts(const httplib::Request& req,
                                                     const httplib::ContentReader& reader) {
  std::vector<Part> parts;
  // Refuses a declared length over the limit before reading. A missing header parses as 0 and
  // passes, which leaves the check to the count below.
  if (std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) >
      opt.max_audio_bytes)
    return fail(413, "request body too large");
  size_t taken = 0;
  bool too_large = false;
  // Adds up what has arrived and returns false once it is over the limit, which stops the reader.
  // A total of exactly the limit is still accepted.
  auto take = [&](size_t n) {
    taken += n;
    too_large = taken > opt.max_audio_bytes;
    return !too_large;
  };
  if (!req.is_multipart_form_data()) {
    reader([&](const char*, size_t len) { return take(len); });  // drain
    if (too_large) return fail(413, "request body too large");
    if (svr.timed_out(req)) return fail(408, "request took too long to arrive");
    return fail(400, "expected a multipart/form-data body");
  }
  // The first callback opens a part and the second appends data to the latest one. Names and
  // content types count towards the limit too.
  bool ok = reader(
      [&](const httplib::MultipartFormData& file) {
        parts.push_back(Part{file.name, file.filename, file.content_type, {}});
        return take(file.name.size() + file.filename.size() + file.content_type.size());
      },
      [&](const char* data, size_t len) {
        if (parts.empty() || !take(len)) return false;
        parts.back().content.append(data, len);
        return true;
      });
  // Asked first, because going over the limit also makes the reader fail and would otherwise be
  // reported as a malformed body.
  if (too_large) return fail(413, "request body too large");
  if (!ok && svr.timed_out(req)) return fail(408, "request took too long to arrive");
  if (!ok) return fail(400, "malformed multipart body");
  return parts;
}

void Service::Impl::transcribe(const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader) {
  const std::int64_t received_at = wall_ms();
  bool preview = req.get_param_value("preview") == "1";
  // The session and the account's slot come before the body is read: an
  // account at its cap is answered at once, so its uploads never hold the
  // workers the other accounts need. The rest of a refused body stays unread.
  auto account = authenticate(req);
  if (!account) {
    journal(req, nullptr, received_at);
    // The body has not been read, so its bytes would be taken for the next request if the
    // connection stayed open.
    res.set_header("Connection", "close");
    return send_failure(res, account.error());
  }
  std::shared_ptr<InflightGuard> guard;
  if (!preview) {
    int cap = plan_for(account->plan).parallel_cap;
    // The check and the increment happen under one lock; otherwise two uploads could both see the
    // last free slot.
    std::lock_guard lock(inflight_mu);
    int used = inflight[account->id];
    if (used >= cap) {
      // The lookup above creates a missing entry with 0. With a cap of 0 it would stay in the map,
      // so it is removed.
      if (used == 0) inflight.erase(account->id);
      journal(req, nullptr, received_at);
      res.set_header("Connection", "close");
      return send_json(
          res, 429, json{{"error", "concurrent_limit_reached"}, {"current", used}, {"cap", cap}});
    }
    ++inflight[account->id];
    // Shared, because the streaming callback keeps a copy after this function has returned. On the
    // other paths the slot is given back when the function ends.
    guard = std::make_shared<InflightGuard>(*this, account->id);
  }
  auto parts = read_parts(req, reader);
  journal(req, parts ? &*parts : nullptr, received_at);
  std::optional<Fault> stream_fault;
  // Faults of /transcribe are for the uploads of finished recordings; the
  // previews sent while recording never take them.
  if (!preview && apply_fault(req, res, &stream_fault)) return;
  if (!parts) {
    if (parts.error().status == 413 || parts.error().status == 408)
      res.set_header("Connection", "close");
    return send_failure(res, parts.error());
  }
  auto up = read_upload(*parts);
  if (!up) return send_failure(res, up.error());
  auto wav = parse_wav(up->audio);
  if (!wav) return send_failure(res, {400, wav.error()});
  // A missing or empty style means "clean". The name is checked even when postprocess is false,
  // and the unchecked dereference of apply_style further down relies on this.
  std::string style = up->style && !up->style->empty() ? *up->style : "clean";
  if (!is_known_style(style)) return send_failure(res, {400, "unknown style '" + style + "'"});

  bool stream = req.get_param_value("stream") == "1";
  std::string language = req.get_param_value("language");
  if (!language.empty() && language != "ru" && language != "en")
    return send_failure(res, {400, "unsupported language '" + language + "'"});

  // The wait happens with the slot still held, so a hanging upload counts against the account's
  // cap.
  if (stream_fault && stream_fault->kind == FaultKind::kHang)
    control.sleep_for(stream_fault->delay_ms);
  if (!preview) {
    auto fits = within_quota(*account);
    if (!fits) return send_failure(res, fits.error());
    if (!*fits) return send_json(res, 402, json{{"error", "quota_exceeded"}});
  }

  // Previews end here and leave no usage or stored result.
  if (preview) return send_json(res, 200, json{{"raw", trim(engine.preview(*wav))}});

  auto raw = engine.transcribe(*wav, up->audio, language);
  std::string raw_text = raw ? trim(*raw) : std::string();
  std::string final_text = raw_text;
  if (raw && up->postprocess) final_text = *apply_style(raw_text, style);

  // The part wins over the query parameter even when it is empty, and an empty id means that no
  // result is stored.
  std::string request_id = up->client_request_id.value_or(req.get_param_value("session_id"));
  if (raw) {
    (void)store->add_usage(account->id, wav->seconds, now_ms());
    if (!request_id.empty())
      (void)store->save_result(account->id, request_id, {"done", final_text}, now_ms());
  }
  if (!stream) {
    if (!raw) return send_failure(res, {500, raw.error()});
    return send_json(res, 200, json{{"raw", raw_text}, {"text", final_text}});
  }

  std::vector<std::string> lines;
  if (!raw) {
    lines.push_back(dump(json{{"type", "error"}, {"message", raw.error()}}) + "\n");
  } else {
    lines.push_back(dump(json{{"type", "raw"}, {"text", raw_text}}) + "\n");
    for (const auto& piece : delta_pieces(final_text))
      lines.push_back(dump(json{{"type", "delta"}, {"text", piece}}) + "\n");
    lines.push_back(dump(json{{"type", "done"}, {"text", final_text}}) + "\n");
  }
  // kStatus stands for no stream fault here, since the code below tests for two other kinds only.
  FaultKind kind = stream_fault ? stream_fault->kind : FaultKind::kStatus;
  // Cuts the newline off the last line, whether that is "done" or "error".
  if (kind == FaultKind::kNoFinalNewline) lines.back().pop_back();
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_chunked_content_provider(
      "application/x-ndjson",
      [lines = std::move(lines), kind, guard](size_t, httplib::DataSink& sink) mutable {
        for (size_t i = 0; i < lines.size(); ++i) {
          if (!sink.write(lines[i].data(), lines[i].size())) return false;
          // Drops the connection without the closing chunk.
          if (kind == FaultKind::kDropAfterRaw && i == 0) return false;
        }
        // The slot is free before the client can see the end of the answer,
        // so its next upload never finds this one still counted.
        guard.reset();
        sink.done();
        return true;
      });
}

}  // namespace tavrin::service
