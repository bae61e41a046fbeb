/*
 * Routes a named command call with JSON arguments to one function and hands its answer back.
 * dispatch() scans kCommands for the name and runs that row with a Call, which bundles the
 * context, the raw arguments and the two optional answer routes. A row with parameters passes them
 * to decode(), which yields either a tuple of typed values or an error text; with() then calls the
 * row's inner lambda or returns that error. Rows without parameters skip both steps, so their
 * argument text is never parsed. A compile-time check ties the table to the bridge's list of
 * names.
 */
#include "commands/dispatcher.h"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json_args.h"
#include "bridge/names.h"
#include "commands/answer.h"
#include "commands/commands.h"
#include "shell/client_meta.h"

namespace tavrin {

namespace {

using Answer = Result<std::string>;

// What a row sees of one call.
struct Call {
  // The references, views and pointer here are borrowed from the caller of dispatch(). The Call
  // itself is a temporary that lives just until the row returns, so work that finishes later must
  // not hold on to it.
  Context& ctx;
  std::string_view name;
  std::string_view args_json;
  platform::BinaryPath* binary;                                  // null: byte arrays only as JSON
  const std::function<platform::DeferredReply()>& answer_later;  // empty: answer now
};

// ---- parameters: a key and how its value decodes --------------------------

template <typename T, Result<T> (JsonArgs::*Get)(std::string_view) const>
struct Arg {
  using type = T;
  // The JsonArgs getter is part of the type, so a row states just the key: Text{"combo"} reads
  // combo with JsonArgs::text, and a wrong getter for the value type does not compile.
  std::string_view key;
  // The Call goes unused here. It is in the signature because Bytes needs it, and decode() calls
  // each kind of parameter in the same way.
  Result<T> decode(const JsonArgs& args, const Call&) const { return (args.*Get)(key); }
};

using Text = Arg<std::string, &JsonArgs::text>;
using TextOrNull = Arg<std::optional<std::string>, &JsonArgs::text_or_null>;
using Bool = Arg<bool, &JsonArgs::boolean>;
using U32 = Arg<uint32_t, &JsonArgs::u32>;
using U64 = Arg<uint64_t, &JsonArgs::u64>;
using F64 = Arg<double, &JsonArgs::f64>;

// Taken as they are when the binary path carries them, else from the JSON text.
struct Bytes {
  using type = std::vector<uint8_t>;
  // The same key names the value on both routes, so a row does not need to know how the bytes
  // arrived.
  std::string_view key;
  Result<type> decode(const JsonArgs& args, const Call& c) const {
    if (c.binary != nullptr) {
      // The buffer is moved out to spare a copy, while its entry stays in the map. A row must
      // therefore decode a given byte key once per call; a second read would find the entry but
      // not its bytes.
      if (auto it = c.binary->args.find(key); it != c.binary->args.end())
        return std::move(it->second);
    }
    // Reached without a binary path, and also when there is one that does not carry this key, so a
    // call may mix both forms. An absent key ends here too and is then up to JsonArgs::bytes.
    return args.bytes(key);
  }
};
using Object = Arg<std::string_view, &JsonArgs::object>;  // JSON text of an object

// Missing or null means `fallback`.
struct BoolOr {
  using type = bool;
  std::string_view key;
  // Set in the row itself, which makes the table the place to change a default: start_recording
  // without streaming runs with false.
  bool fallback;
  Result<bool> decode(const JsonArgs& args, const Call&) const {
    return args.boolean_or(key, fallback);
  }
};
// The number counterpart of BoolOr, with the same rule: snapshot_chunk_wav called without
// maxWindowSec gets 8.
struct U32Or {
  using type = uint32_t;
  std::string_view key;
  uint32_t fallback;
  Result<uint32_t> decode(const JsonArgs& args, const Call&) const {
    return args.u32_or(key, fallback);
  }
};

// Decodes the arguments in the order given; the first failure is the answer.
template <typename... Params>
Result<std::tuple<typename Params::type...>> decode(const Call& c, const Params&... params) {
  // The text is parsed once and shared by the parameters below. Text that does not parse rejects
  // the call before any parameter is looked at, even one that would have come from the binary
  // path.
  auto args = JsonArgs::parse(c.args_json, c.name);
  if (!args) return Err(std::move(args.error()));
  // Each slot starts empty and is filled when its parameter has decoded, so the value types need
  // no default constructor and no placeholder value can reach a command.
  std::tuple<std::optional<typename Params::type>...> slots;
  std::string error;
  // Handles one parameter: it either fills the slot and returns true, or sets the shared error
  // text and returns false. Keep the two together, since the caller reports whatever error holds.
  const auto one = [&](auto& slot, const auto& param) {
    // A key the bridge's list does not give the command is never sent by a page.
    if (!bridge::takes(c.name, param.key)) {
      // This guards the table rather than the page: a row that asks for a key the list lacks fails
      // on each call that gets this far, with a message naming both key and command, instead of
      // looking like a missing argument.
      error = "invalid argument `" + std::string(param.key) + "` for command `" +
              std::string(c.name) + "`: not in the bridge's list";
      return false;
    }
    // Bytes may take its buffer out of the call here, so a later parameter that fails leaves the
    // binary arguments already changed.
    auto r = param.decode(*args, c);
    if (!r) {
      error = std::move(r.error());
      return false;
    }
    slot.emplace(std::move(*r));
    return true;
  };
  // The index pack pairs each slot with the parameter at the same position, which is what ties the
  // tuple's types to the order written in the row.
  const auto in_order = [&]<size_t... I>(std::index_sequence<I...>) {
    // A fold over && runs strictly left to right. With both token and email missing,
    // set_auth_session thus reports token, the first in its row.
    return (one(std::get<I>(slots), params) && ...);  // stops at the first failure
  };
  const bool ok = in_order(std::index_sequence_for<Params...>{});
  if (!ok) return Err(std::move(error));
  // Dereferencing each optional is valid only because ok is true here, meaning that every slot was
  // filled.
  return std::apply(
      [](auto&... slot) { return std::tuple<typename Params::type...>(std::move(*slot)...); },
      slots);
}

// Calls `run` with the decoded values, or answers the decoding error.
template <typename... T, typename Run>
Answer with(Result<std::tuple<T...>> decoded, Run&& run) {
  // The owner is not called at all in this case, so a rejected call has no effect on its state.
  if (!decoded) return Err(std::move(decoded.error()));
  // The tuple is moved, so texts and byte buffers reach the lambda's by-value parameters without
  // being copied.
  return std::apply(std::forward<Run>(run), std::move(*decoded));
}

// ---- the command table -----------------------------------------------------

struct Row {
  std::string_view name;
  // A plain function pointer, which keeps the table constexpr. The row lambdas must therefore
  // capture nothing and take all they need from the Call; the inner lambdas may capture it by
  // reference because with() runs them before it returns.
  Answer (*run)(const Call&);
};

// One row per command: its name, its arguments in decoding order and the
// call of its owner.
constexpr Row kCommands[] = {
    // hotkey
    {"get_hotkey", [](const Call& c) { return commands::get_hotkey(c.ctx); }},
    {"set_hotkey",
     [](const Call& c) {
       // answer_later goes along untouched, empty or not. Rows that do not pass it on can answer
       // only through their return value.
       return with(decode(c, Text{"combo"}), [&](std::string combo) {
         return commands::set_hotkey(c.ctx, std::move(combo), c.answer_later);
       });
     }},
    {"suspend_hotkey", [](const Call& c) { return commands::suspend_hotkey(c.ctx); }},
    {"resume_hotkey", [](const Call& c) { return commands::resume_hotkey(c.ctx, c.answer_later); }},
    {"get_hotkey_refusal",
     [](const Call& c) { return commands::get_hotkey_refusal(c.ctx, c.answer_later); }},
    // windows: overlay and chip
    {"set_chip_visible",
     [](const Call& c) {
       return with(decode(c, Bool{"visible"}),
                   [&](bool visible) { return commands::set_chip_visible(c.ctx, visible); });
     }},
    {"configure_overlay", [](const Call& c) { return commands::configure_overlay(c.ctx); }},
    // tray
    {"set_tray_language",
     [](const Call& c) {
       return with(decode(c, Text{"lang"}), [&](std::string lang) {
         return commands::set_tray_language(c.ctx, std::move(lang));
       });
     }},

    {"quit_anyway", [](const Call& c) { return commands::quit_anyway(c.ctx); }},

    // client metadata
    {"client_meta", [](const Call& c) -> Answer { return to_json(client_meta(c.ctx.app)); }},

    // audio
    {"is_recording", [](const Call& c) { return commands::is_recording(c.ctx); }},
    {"check_microphone", [](const Call& c) { return commands::check_microphone(c.ctx); }},
    {"start_recording",
     [](const Call& c) {
       // The argument is optional, so a call with an empty JSON object starts a recording that is
       // not streaming.
       return with(decode(c, BoolOr{"streaming", false}),
                   [&](bool streaming) { return commands::start_recording(c.ctx, streaming); });
     }},
    {"stop_recording", [](const Call& c) { return commands::stop_recording(c.ctx, c.binary); }},
    {"snapshot_recording",
     [](const Call& c) { return commands::snapshot_recording(c.ctx, c.binary); }},
    {"snapshot_recent",
     [](const Call& c) {
       return with(decode(c, U32{"seconds"}), [&](uint32_t seconds) {
         return commands::snapshot_recent(c.ctx, seconds, c.binary);
       });
     }},
    {"snapshot_chunk_wav",
     [](const Call& c) {
       // sinceSamples has no default and rejects the call when missing, while maxWindowSec may be
       // left out. The 64-bit type gives the sample position a wider range than the window length.
       return with(decode(c, U64{"sinceSamples"}, U32Or{"maxWindowSec", 8}),
                   [&](uint64_t since_samples, uint32_t max_window_sec) {
                     return commands::snapshot_chunk_wav(c.ctx, since_samples, max_window_sec,
                                                         c.binary);
                   });
     }},
    {"pull_pcm16_chunk", [](const Call& c) { return commands::pull_pcm16_chunk(c.ctx, c.binary); }},
    {"set_preview_ramp",
     [](const Call& c) {
       // Four values of one type: the compiler cannot notice a swap, so the keys, the lambda's
       // parameters and the owner's arguments must be kept in the same order by hand.
       return with(
           decode(c, U64{"firstTickSec"}, U64{"fastStepSec"}, U64{"fastUntilSec"}, U64{"tickSec"}),
           [&](uint64_t first_tick, uint64_t fast_step, uint64_t fast_until, uint64_t tick) {
             return commands::set_preview_ramp(c.ctx, first_tick, fast_step, fast_until, tick);
           });
     }},
    {"set_preview_tick_sec",
     [](const Call& c) {
       return with(decode(c, U64{"tickSec"}),
                   [&](uint64_t tick) { return commands::set_preview_tick_sec(c.ctx, tick); });
     }},

    // settings
    {"get_style", [](const Call& c) { return commands::get_style(c.ctx); }},
    {"set_style",
     [](const Call& c) {
       return with(decode(c, Text{"style"}),
                   [&](std::string style) { return commands::set_style(c.ctx, std::move(style)); });
     }},

    // keystore
    {"get_auth_token",
     [](const Call& c) { return commands::get_auth_token(c.ctx, c.answer_later); }},
    {"get_auth_email",
     [](const Call& c) { return commands::get_auth_email(c.ctx, c.answer_later); }},
    {"set_auth_session",
     [](const Call& c) {
       // Both values are texts, so here too only the matching order keeps the token and the email
       // from changing places.
       return with(decode(c, Text{"token"}, Text{"email"}),
                   [&](std::string token, std::string email) {
                     return commands::set_auth_session(c.ctx, std::move(token), std::move(email),
                                                       c.answer_later);
                   });
     }},
    {"clear_auth_session",
     [](const Call& c) { return commands::clear_auth_session(c.ctx, c.answer_later); }},

    // history
    {"history_list", [](const Call& c) { return commands::history_list(c.ctx); }},
    {"history_append",
     [](const Call& c) {
       // The owner gets the object as JSON text and not as decoded fields, so what the entry must
       // contain is not checked in this table.
       return with(decode(c, Object{"entry"}), [&](std::string_view entry_json) {
         return commands::history_append(c.ctx, entry_json);
       });
     }},
    {"history_delete",
     [](const Call& c) {
       return with(decode(c, Text{"id"}),
                   [&](std::string id) { return commands::history_delete(c.ctx, std::move(id)); });
     }},
    {"history_clear", [](const Call& c) { return commands::history_clear(c.ctx); }},

    // pending
    {"pending_save",
     [](const Call& c) {
       // wav is decoded before style. A call lacking both is rejected for wav, and one lacking
       // just style is rejected after its bytes were already taken from the binary path.
       return with(decode(c, Bytes{"wav"}, Text{"style"}),
                   [&](std::vector<uint8_t> wav, std::string style) {
                     return commands::pending_save(c.ctx, std::move(wav), std::move(style));
                   });
     }},
    {"pending_list", [](const Call& c) { return commands::pending_list(c.ctx); }},
    {"pending_load",
     [](const Call& c) {
       // The binary path is passed on for the answer here: the argument is a plain text, and the
       // loaded bytes go back through it when it is not null.
       return with(decode(c, Text{"id"}), [&](std::string id) {
         return commands::pending_load(c.ctx, std::move(id), c.binary);
       });
     }},
    {"pending_discard",
     [](const Call& c) {
       return with(decode(c, Text{"id"}),
                   [&](std::string id) { return commands::pending_discard(c.ctx, std::move(id)); });
     }},
    {"pending_release",
     [](const Call& c) {
       return with(decode(c, Bytes{"wav"}), [&](std::vector<uint8_t> wav) {
         return commands::pending_release(c.ctx, std::move(wav));
       });
     }},
    {"pending_hold",
     [](const Call& c) {
       // The bytes sit between two texts, so the lambda must keep this order as well; id is
       // checked first and a bad one leaves the buffer untouched.
       return with(decode(c, Text{"id"}, Bytes{"wav"}, Text{"style"}),
                   [&](std::string id, std::vector<uint8_t> wav, std::string style) {
                     return commands::pending_hold(c.ctx, std::move(id), std::move(wav),
                                                   std::move(style));
                   });
     }},
    {"pending_unhold",
     [](const Call& c) {
       return with(decode(c, Text{"id"}),
                   [&](std::string id) { return commands::pending_unhold(c.ctx, std::move(id)); });
     }},
    {"pending_bump_retry",
     [](const Call& c) {
       // The parameter named error is the page's text to be stored with the item, not a failure of
       // this call.
       return with(decode(c, Text{"id"}, Text{"error"}), [&](std::string id, std::string error) {
         return commands::pending_bump_retry(c.ctx, std::move(id), std::move(error));
       });
     }},
    {"pending_mark_cached",
     [](const Call& c) {
       return with(decode(c, Text{"id"}), [&](std::string id) {
         return commands::pending_mark_cached(c.ctx, std::move(id));
       });
     }},
    {"pending_update_stage",
     [](const Call& c) {
       // id and failedStage are required texts. The other two decode to optionals, which lets the
       // owner tell no text at all from an empty text.
       return with(
           decode(c, Text{"id"}, Text{"failedStage"}, TextOrNull{"rawTranscript"},
                  TextOrNull{"normalizedText"}),
           [&](std::string id, std::string failed_stage, std::optional<std::string> raw_transcript,
               std::optional<std::string> normalized_text) {
             return commands::pending_update_stage(c.ctx, std::move(id), std::move(failed_stage),
                                                   std::move(raw_transcript),
                                                   std::move(normalized_text));
           });
     }},
    {"pending_update_initial_meta",
     [](const Call& c) {
       // The duration is decoded as a double, so fractions of a second survive.
       return with(decode(c, Text{"id"}, F64{"durationSeconds"}, Text{"targetWindow"}),
                   [&](std::string id, double duration_seconds, std::string target_window) {
                     return commands::pending_update_initial_meta(
                         c.ctx, std::move(id), duration_seconds, std::move(target_window));
                   });
     }},

    // transcription log
    {"append_transcription_log",
     [](const Call& c) {
       // Here entry is a text, whereas history_append takes an object under the same key. A page
       // must send a string to this command, even if that string holds JSON itself.
       return with(decode(c, Text{"entry"}), [&](std::string entry) {
         return commands::append_transcription_log(c.ctx, std::move(entry));
       });
     }},

    // accessibility: captured targets
    {"capture_target",
     [](const Call& c) {
       return with(decode(c, Text{"requestId"}), [&](std::string request_id) {
         return commands::capture_target(c.ctx, std::move(request_id));
       });
     }},
    {"cancel_target",
     [](const Call& c) {
       return with(decode(c, Text{"requestId"}), [&](std::string request_id) {
         return commands::cancel_target(c.ctx, std::move(request_id));
       });
     }},
    {"direct_insert_to_target",
     [](const Call& c) {
       // The request id comes first in both the row and the lambda; swapped, the text to insert
       // would be used as the id and nothing would fail to compile.
       return with(decode(c, Text{"requestId"}, Text{"text"}), [&](std::string request_id,
                                                                   std::string text) {
         return commands::direct_insert_to_target(c.ctx, std::move(request_id), std::move(text));
       });
     }},

    // accessibility trust, without and with the system prompt
    {"check_accessibility", [](const Call& c) { return commands::check_accessibility(c.ctx); }},
    {"request_accessibility", [](const Call& c) { return commands::request_accessibility(c.ctx); }},

    // inject: paste and clipboard
    {"paste",
     [](const Call& c) {
       // Unlike clipboard_set below, this owner receives answer_later and so can answer after the
       // row has returned.
       return with(decode(c, Text{"text"}), [&](std::string text) {
         return commands::paste(c.ctx, std::move(text), c.answer_later);
       });
     }},
    {"clipboard_set",
     [](const Call& c) {
       return with(decode(c, Text{"text"}), [&](std::string text) {
         return commands::clipboard_set(c.ctx, std::move(text));
       });
     }},
};

// The table and the bridge's list name the same commands.
consteval bool rows_are_the_listed_commands() {
  // A name added to the list without a row makes the counts differ, which the loop below could not
  // notice because it looks only at existing rows.
  if (std::size(kCommands) != bridge::kCommandNames.size()) return false;
  // Catches the opposite case: a misspelt row name keeps the counts equal but is not in the list.
  for (const Row& row : kCommands)
    if (!bridge::is_command(row.name)) return false;
  return true;
}
// Adding or renaming a command therefore means changing the list and the table together, or the
// build stops here.
static_assert(rows_are_the_listed_commands(),
              "the dispatcher's commands differ from web/src/shared/bridge.json's");

}  // namespace

platform::CommandOutcome dispatch(Context& ctx, const platform::CommandCall& call) {
  // A linear scan with an exact, case-sensitive comparison. Row order does not matter for the
  // result as long as names are unique, since the first match wins.
  for (const Row& row : kCommands) {
    if (row.name == call.name)
      return row.run(Call{ctx, call.name, call.args_json, call.binary, call.answer_later});
  }
  // Reached only when no row matched. A bad argument has already returned above as an error inside
  // the outcome, so the two cases stay distinct for the caller.
  return std::nullopt;
}

// The views point at string literals in the constant table, so they stay valid for the whole run,
// even after the vector is gone.
std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  names.reserve(std::size(kCommands));
  for (const Row& row : kCommands) names.push_back(row.name);
  return names;
}

}  // namespace tavrin
