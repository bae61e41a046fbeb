/*
 * Checks how a key code is picked for a wanted symbol, first against real layouts compiled by
 * libxkbcommon and then against small hand-made key lists. layout_map turns a compiled keymap into
 * MappedKey entries. choose_key then looks for the symbol in the active group, next in another
 * group that a latch can reach, and last for a spare key to map. The group arithmetic is also
 * checked alone, through latch_for and effective_group. The layout cases need the XKB data files
 * installed, since the keymaps are built from layout names.
 */
#include "platform/x11/key_lookup.h"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <memory>
#include <string>
#include <vector>

namespace tavrin::platform::x11 {
namespace {

// Drops the reference that xkb_context_new returned, on the early return of layout_map too.
struct ContextUnref {
  void operator()(xkb_context* c) const { xkb_context_unref(c); }
};
struct KeymapUnref {
  void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};

// The X key codes (8 to 255) of a real layout as the XKB database compiles
// it, read the way the X server's map is read.
std::vector<MappedKey> layout_map(const char* layout, const char* variant = "") {
  // With this flag the XKB_DEFAULT_ environment variables are ignored, so a variable set on the
  // machine cannot change the layout a case names.
  std::unique_ptr<xkb_context, ContextUnref> context(
      xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  const xkb_rule_names names{"evdev", "pc105", layout, variant, ""};
  std::unique_ptr<xkb_keymap, KeymapUnref> keymap(
      xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
  // ASSERT_TRUE works only in a function returning void, so the failure is recorded here and the
  // next check returns an empty list.
  EXPECT_TRUE(keymap) << layout;
  std::vector<MappedKey> keys;
  if (!keymap) return keys;
  // Codes are added in rising order; the search for the highest spare key in the test below starts
  // at the back and relies on it. A code with no layouts keeps an empty level1 and counts as
  // spare.
  for (uint32_t code = 8; code <= 255; ++code) {
    MappedKey key;
    key.code = code;
    bool symbols = false;
    const xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(keymap.get(), code);
    for (xkb_layout_index_t l = 0; l < layouts; ++l) {
      const xkb_keysym_t* syms = nullptr;
      const int n = xkb_keymap_key_get_syms_by_level(keymap.get(), code, l, 0, &syms);
      // A group without a symbol adds 0 instead of being skipped, which keeps the index in level1
      // equal to the group number.
      key.level1.push_back(n > 0 ? syms[0] : 0);
      const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap.get(), code, l);
      // All levels count here, not just the first: a key with a symbol only on a higher level has
      // 0 in level1 and still must not be taken as spare.
      for (xkb_level_index_t lv = 0; lv < levels; ++lv)
        symbols = symbols || xkb_keymap_key_get_syms_by_level(keymap.get(), code, l, lv, &syms) > 0;
    }
    key.spare = !symbols;
    keys.push_back(std::move(key));
  }
  return keys;
}

// evdev's X key codes.
constexpr uint32_t kCodeV = 55;
constexpr uint32_t kCodePeriod = 60;  // Dvorak's V
constexpr uint32_t kCodeInsert = 118;

TEST(KeyLookup, TheKeyPressedGivesTheSymbolInTheActiveGroupOfRealLayouts) {
  constexpr std::optional<uint32_t> kSpare;  // a spare key, mapped first
  const struct {
    const char* layout;
    const char* variant;
    uint32_t group;
    uint32_t keysym;
    std::optional<uint32_t> code;
    std::optional<uint32_t> latch = std::nullopt;
  } cases[] = {
      {"us", "", 0, XKB_KEY_v, kCodeV},
      {"us", "", 0, XKB_KEY_Insert, kCodeInsert},
      {"de", "", 0, XKB_KEY_v, kCodeV},
      {"us", "dvorak", 0, XKB_KEY_v, kCodePeriod},
      // Russian active: the V key gives Cyrillic em; it gives v with the
      // Latin group latched.
      {"ru,us", "", 0, XKB_KEY_v, kCodeV, 1},
      {"ru,us", "", 1, XKB_KEY_v, kCodeV},
      {"us,ru", "", 1, XKB_KEY_v, kCodeV, 0},
      {"ru,gr,us(dvorak)", "", 1, XKB_KEY_v, kCodePeriod, 2},
      // No group gives v.
      {"ru", "", 0, XKB_KEY_v, kSpare},
      {"gr", "", 0, XKB_KEY_v, kSpare},
      {"il", "", 0, XKB_KEY_v, kSpare},
      {"ru,gr", "", 1, XKB_KEY_v, kSpare},
      // Insert has one group, which every active group wraps to.
      {"ru,us", "", 0, XKB_KEY_Insert, kCodeInsert},
      {"us,ru", "", 1, XKB_KEY_Insert, kCodeInsert},
      {"ru,us,gr", "", 2, XKB_KEY_Insert, kCodeInsert},
  };
  for (const auto& c : cases) {
    const auto keys = layout_map(c.layout, c.variant);
    const std::string name = std::string(c.layout) + "(" + c.variant + ") group " +
                             std::to_string(c.group) + " keysym " + std::to_string(c.keysym);
    const auto choice = choose_key(keys, c.keysym, c.group);
    ASSERT_TRUE(choice) << name;
    if (c.code) {
      // The latch in a KeyChoice names the group to reach, not the distance to it: "us,ru" with
      // group 1 active expects 0, while latch_for(0, 1, 2) gives 1.
      EXPECT_EQ(*choice, (KeyChoice{*c.code, c.latch, false})) << name;
      continue;
    }
    EXPECT_TRUE(choice->map_first) << name;
    EXPECT_EQ(choice->latch, std::nullopt) << name;
    // The highest key that gives nothing at all.
    const auto it =
        std::find_if(keys.rbegin(), keys.rend(), [](const MappedKey& k) { return k.spare; });
    // Guards the dereference below: a layout with no spare key would leave nothing to compare
    // with.
    ASSERT_NE(it, keys.rend()) << name;
    EXPECT_EQ(choice->code, it->code) << name;
    EXPECT_TRUE(std::all_of(it->level1.begin(), it->level1.end(), [](uint32_t s) {
      return s == 0;
    })) << name;
  }
}

// The latch is the distance added to the active group, modulo the number of groups: from group 3
// of 4 to group 1 it is 2, since (3 + 2) % 4 = 1. With no groups the answer is 0.
TEST(KeyLookup, TheLatchMakesTheTargetTheEffectiveGroup) {
  const struct {
    uint32_t target, active, groups, latch;
  } cases[] = {
      {1, 0, 2, 1}, {0, 1, 2, 1}, {2, 1, 3, 1}, {0, 2, 3, 1}, {1, 3, 4, 2}, {0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(latch_for(c.target, c.active, c.groups), c.latch) << c.target << " " << c.active;
    // The row with zero groups is left out, as the modulo would divide by zero.
    if (c.groups > 0) {
      EXPECT_EQ((c.active + c.latch) % c.groups, c.target);
    }
  }
}

// The key has three groups, so wrapping takes 3 to 0 and 4 to 1, while clamping takes 3 to 2, the
// last one.
TEST(KeyLookup, AGroupBeyondAKeysOwnIsBroughtIntoRangeAsTheKeySays) {
  const uint32_t a = XKB_KEY_a, b = XKB_KEY_b, c = XKB_KEY_c;
  const struct {
    OutOfRange how;
    uint32_t redirect;
    uint32_t group;
    uint32_t effective;
  } cases[] = {
      {OutOfRange::kWrap, 0, 3, 0},
      {OutOfRange::kWrap, 0, 4, 1},
      {OutOfRange::kClamp, 0, 3, 2},
      {OutOfRange::kClamp, 0, 1, 1},  // in range: itself
      {OutOfRange::kRedirect, 1, 5, 1},
      {OutOfRange::kRedirect, 7, 5, 0},  // a bad target: the first
  };
  for (const auto& t : cases) {
    const MappedKey key{
        .code = 30, .level1 = {a, b, c}, .out_of_range = t.how, .redirect = t.redirect};
    EXPECT_EQ(effective_group(key, t.group), t.effective) << t.group;
    // The three symbols differ, so finding this one without a latch shows that choose_key brings
    // the group into range by the same rule.
    const uint32_t sym = key.level1[t.effective];
    EXPECT_EQ(choose_key(std::vector{key}, sym, t.group), (KeyChoice{30, std::nullopt, false}))
        << t.group;
  }
  // With no groups there is nothing to bring the group into, so even group 0 has no answer.
  EXPECT_EQ(effective_group(MappedKey{.code = 9, .level1 = {}}, 0), std::nullopt);
}

TEST(KeyLookup, TheLowestGivingKeyWinsAndWhereNothingServesThereIsNoChoice) {
  const std::vector<MappedKey> keys = {
      {.code = 80, .level1 = {XKB_KEY_v}},
      {.code = 55, .level1 = {XKB_KEY_v}},
      {.code = 90, .level1 = {0}, .spare = true},
      {.code = 100, .level1 = {}, .spare = true},
      {.code = 120, .level1 = {}},  // gives nothing, but a modifier: not spare
  };
  // The list is not sorted: 80 comes before 55, yet the lower code wins.
  EXPECT_EQ(choose_key(keys, XKB_KEY_v, 0), (KeyChoice{55, std::nullopt, false}));
  // Of the spare keys 90 and 100 the higher is taken; 120 is higher still but is not marked spare.
  EXPECT_EQ(choose_key(keys, XKB_KEY_Insert, 0), (KeyChoice{100, std::nullopt, true}));
  const std::vector<MappedKey> full = {
      {.code = 55, .level1 = {XKB_KEY_Cyrillic_em, XKB_KEY_Cyrillic_ve}}};
  EXPECT_EQ(choose_key(full, XKB_KEY_v, 0), std::nullopt);
}

}  // namespace
}  // namespace tavrin::platform::x11
