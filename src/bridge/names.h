// The bridge's names, as web/src/shared/bridge.json lists them (the build
// generates bridge_names.h from it): its commands with their arguments' keys,
// its events, the processing styles, and the marks of the refusals the pages
// tell apart. event() and refusal_mark() take only a listed name: any other
// fails to compile. Any thread.
#pragma once

#include <algorithm>
#include <string_view>

#include "bridge_names.h"

namespace tavrin::bridge {

constexpr bool is_command(std::string_view name) {
  return std::find(kCommandNames.begin(), kCommandNames.end(), name) != kCommandNames.end();
}

// Whether the list names `key` among the arguments of `command`.
constexpr bool takes(std::string_view command, std::string_view key) {
  return std::any_of(kArguments.begin(), kArguments.end(),
                     [&](const Argument& a) { return a.command == command && a.key == key; });
}

constexpr bool is_event(std::string_view name) {
  return std::find(kEventNames.begin(), kEventNames.end(), name) != kEventNames.end();
}

struct UnlistedEvent {};  // thrown at compile time: the name is not in the list

consteval std::string_view event(std::string_view name) {
  if (!is_event(name)) throw UnlistedEvent{};
  return name;
}

struct UnlistedRefusal {};  // thrown at compile time: the kind is not in the list

// The text that marks a refusal of `kind` in an error text: the pages tell
// the kind by it, and every native text of that refusal holds it.
consteval std::string_view refusal_mark(std::string_view kind) {
  for (const Refusal& r : kRefusals)
    if (r.kind == kind) return r.mark;
  throw UnlistedRefusal{};
}

}  // namespace tavrin::bridge
