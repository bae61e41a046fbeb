// The bridge's names, as web/src/shared/bridge.json lists them (the build
// generates bridge_names.h from it): its commands with their arguments' keys,
// and its events. event() takes only a listed event's name: any other fails
// to compile. Any thread.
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

}  // namespace tavrin::bridge
