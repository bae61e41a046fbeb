// Which key to press for a key symbol under the keyboard group active now,
// read from a plain copy of the keyboard map (no X connection here, so tests
// give maps of their own).
//
// A synthetic key event carries a key code, which the receiving program
// reads in the active group: under a Russian group the code of the V key
// gives "м", and programs that read their shortcuts by symbol never see a
// V. The key chosen is one that gives the symbol in the active group; else a
// key that gives it in another group, pressed with that group latched (for
// that one key, as a dead key latches a modifier: the layout itself is not
// switched); else a key that gives nothing at all, to be mapped to the
// symbol for the chord (what xdotool does).
//
// Threads: any.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavrin::platform::x11 {

// How a key brings a group beyond its own groups into range (XKB's
// out-of-range group action).
enum class OutOfRange : uint8_t { kWrap, kClamp, kRedirect };

// One key of the map.
struct MappedKey {
  uint32_t code = 0;
  std::vector<uint32_t> level1;  // the first level's symbol of each of its groups; 0: none
  OutOfRange out_of_range = OutOfRange::kWrap;
  uint32_t redirect = 0;  // the group of kRedirect
  // Gives nothing at any level of any group and is no modifier: free to be
  // mapped for a moment.
  bool spare = false;
};

// The group whose symbols the key gives while `group` is active; none for a
// key without groups.
std::optional<uint32_t> effective_group(const MappedKey& key, uint32_t group);

struct KeyChoice {
  uint32_t code = 0;
  // The group to latch for the key's press; none: the active one serves.
  std::optional<uint32_t> latch;
  // The key gives nothing now: map it to the symbol before pressing it.
  bool map_first = false;
  bool operator==(const KeyChoice&) const = default;
};

// The lowest key that gives `keysym` at its first level in the active
// `group`; else the lowest key that gives it in the lowest other group that
// has one, that group latched; else the highest spare key, to be mapped
// first; none when nothing serves.
std::optional<KeyChoice> choose_key(std::span<const MappedKey> keys, uint32_t keysym,
                                    uint32_t group);

// What to latch to make `target` the effective group while `active` is,
// for a keyboard of `groups` groups (XKB adds the latched group to the base
// and locked ones and wraps the sum).
uint32_t latch_for(uint32_t target, uint32_t active, uint32_t groups);

}  // namespace tavrin::platform::x11
