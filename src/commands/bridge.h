// The bridge's names, as web/src/shared/bridge.json lists them (the build
// generates bridge_names.h from it). event() takes only a listed event's
// name: any other fails to compile. Any thread.
#pragma once

#include <algorithm>
#include <string_view>

#include "bridge_names.h"

namespace tavrin::bridge {

constexpr bool is_command(std::string_view name) {
  return std::find(kCommandNames.begin(), kCommandNames.end(), name) != kCommandNames.end();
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
