#include "platform/x11/key_lookup.h"

namespace tavrin::platform::x11 {

std::optional<uint32_t> effective_group(const MappedKey& key, uint32_t group) {
  const auto groups = static_cast<uint32_t>(key.level1.size());
  if (groups == 0) return std::nullopt;
  if (group < groups) return group;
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

std::optional<KeyChoice> choose_key(std::span<const MappedKey> keys, uint32_t keysym,
                                    uint32_t group) {
  std::optional<KeyChoice> giving;
  for (const auto& key : keys) {
    const auto g = effective_group(key, group);
    if (g && key.level1[*g] == keysym && (!giving || key.code < giving->code))
      giving = KeyChoice{key.code, false};
  }
  if (giving) return giving;
  std::optional<KeyChoice> spare;
  for (const auto& key : keys) {
    if (key.spare && (!spare || key.code > spare->code)) spare = KeyChoice{key.code, true};
  }
  return spare;
}

}  // namespace tavrin::platform::x11
