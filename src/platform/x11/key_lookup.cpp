/*
 * Picks the key to press for a symbol from a copy of the keyboard map. choose_key() asks
 * effective_group() which group each key really uses, and latch_for() works out the latch that
 * reaches a chosen group.
 */
#include "platform/x11/key_lookup.h"

#include <algorithm>

namespace tavrin::platform::x11 {

std::optional<uint32_t> effective_group(const MappedKey& key, uint32_t group) {
  const auto groups = static_cast<uint32_t>(key.level1.size());
  if (groups == 0) return std::nullopt;
  if (group < groups) return group;
  // For a key of 2 groups, group 2 becomes 1 when clamped and 0 when wrapped; a redirect to a
  // group the key lacks falls back to 0.
  switch (key.out_of_range) {
    case OutOfRange::kClamp:
      return groups - 1;
    case OutOfRange::kRedirect:
      return key.redirect < groups ? key.redirect : 0;
    case OutOfRange::kWrap:
      break;
  }
  return group % groups;
}

namespace {

// The lowest key that gives `keysym` while `group` is active.
std::optional<uint32_t> giving(std::span<const MappedKey> keys, uint32_t keysym, uint32_t group) {
  std::optional<uint32_t> code;
  for (const auto& key : keys) {
    const auto g = effective_group(key, group);
    if (g && key.level1[*g] == keysym && (!code || key.code < *code)) code = key.code;
  }
  return code;
}

}  // namespace

std::optional<KeyChoice> choose_key(std::span<const MappedKey> keys, uint32_t keysym,
                                    uint32_t group) {
  if (auto code = giving(keys, keysym, group)) return KeyChoice{*code, std::nullopt, false};
  size_t groups = 0;
  for (const auto& key : keys) groups = std::max(groups, key.level1.size());
  for (uint32_t g = 0; g < groups; ++g)
    if (g != group)
      if (auto code = giving(keys, keysym, g)) return KeyChoice{*code, g, false};
  std::optional<KeyChoice> spare;
  for (const auto& key : keys)
    if (key.spare && (!spare || key.code > spare->code))
      spare = KeyChoice{key.code, std::nullopt, true};
  return spare;
}

uint32_t latch_for(uint32_t target, uint32_t active, uint32_t groups) {
  if (groups == 0) return 0;
  // Adding groups keeps the unsigned subtraction from going below zero: target 0, active 1 and 3
  // groups give 2, and 1 + 2 wraps to 0.
  return (target % groups + groups - active % groups) % groups;
}

}  // namespace tavrin::platform::x11
