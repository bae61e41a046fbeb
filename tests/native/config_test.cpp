/*
 * Checks the configuration built into the program and the parser for configurations of that form.
 * The first three tests pin what is shipped: identity, main window, update settings and the
 * operations that pages may call, so a deliberate change there needs the same change here. The
 * last test starts from a small valid text, replaces one piece at a time and looks for the reason
 * in the error.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tavrin::config {
namespace {

TEST(EmbeddedConfig, CarriesTheShippedIdentityWindowAndServices) {
  auto c = build_embedded();
  ASSERT_TRUE(c) << c.error();
  const auto& f = c->framework;
  EXPECT_EQ(f.product_name, "TAVRIN");
  EXPECT_EQ(f.version, "2.0.0-75");
  // The version is kept both as text and split into its parts; what follows the hyphen is the
  // pre-release part.
  EXPECT_EQ(c->version.pre, "75");
  EXPECT_EQ(f.identifier, "app.tavrin");
  ASSERT_EQ(f.windows.size(), 1u);
  const auto& main = f.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.title, "ТАВРИН");
  EXPECT_EQ(main.width, 640);
  EXPECT_EQ(main.height, 560);
  EXPECT_TRUE(main.resizable && main.decorations && main.visible && main.focused);
  EXPECT_FALSE(main.always_on_top || main.transparent || main.position);
  ASSERT_TRUE(main.background);  // the page's own, before the page has drawn
  // Collected as ints, so that a failed check prints the three channels as numbers.
  EXPECT_EQ((std::vector<int>{main.background->r, main.background->g, main.background->b}),
            (std::vector<int>{0x0b, 0x0d, 0x16}));
  EXPECT_EQ(f.url_schemes, std::vector<std::string>{"tavrin"});
  EXPECT_EQ(f.default_window_icon.width, 32u);
  // Four bytes per pixel: 32 x 32 x 4 = 4096, so together with the width this also fixes the
  // height at 32.
  EXPECT_EQ(f.default_window_icon.rgba.size(), 4096u);
  // Stops the test here when there are no assets, since the next line follows the pointer.
  ASSERT_NE(f.assets, nullptr);
  EXPECT_TRUE(f.assets->get("/index.html"));

  // The build's endpoint, or none when it was configured without one.
  const std::string built = TAVRIN_BUILD_UPDATER_ENDPOINT;
  EXPECT_EQ(c->updater.endpoints,
            built.empty() ? std::vector<std::string>{} : std::vector<std::string>{built});
  EXPECT_EQ(c->updater.public_key.size(), 152u);
  EXPECT_EQ(c->updater.windows_install_mode, "passive");
}

TEST(EmbeddedConfig, ShipsTheHttpsUpdateEndpointByDefault) {
  // The default is a separate value from the endpoint of the current build. Only its scheme and
  // the end of its path are fixed here; the host is left open.
  const std::string endpoint = TAVRIN_DEFAULT_UPDATER_ENDPOINT;
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/releases/latest/download/latest.json")) << endpoint;
}

TEST(EmbeddedConfig, PagesMayCallTheListedOperationsOnly) {
  auto c = build_embedded();
  ASSERT_TRUE(c) << c.error();
  ASSERT_EQ(c->framework.capabilities.size(), 1u);
  const auto& cap = c->framework.capabilities[0];
  EXPECT_EQ(cap.windows, (std::vector<std::string>{"main", "overlay", "chip"}));
  // Compares whole names, so a listed event.emit_to does not count as event.emit.
  auto has = [&](const char* op) {
    return std::find(cap.operations.begin(), cap.operations.end(), op) != cap.operations.end();
  };
  for (const char* op :
       {"event.emit", "event.emit_to", "event.listen", "event.unlisten", "window.show",
        "window.hide", "window.all_windows", "app.version", "opener.open_url",
        "opener.open_accessibility_settings", "process.restart", "updater.configured",
        "updater.check", "updater.download_and_install", "app.set_dialog_language"})
    EXPECT_TRUE(has(op)) << op;
  // Moving, focusing or closing windows and the hotkey service stay closed.
  for (const char* op :
       {"window.set_position", "window.close", "window.set_focus", "global_hotkey.register"})
    EXPECT_FALSE(has(op)) << op;
  // The total covers what the two lists above leave out: 15 operations are named as allowed, the
  // other 40 only count here. Granting pages one more operation fails this check until the number
  // is changed on purpose.
  EXPECT_EQ(cap.operations.size(), 55u);
}

TEST(ConfigParse, RejectsBrokenConfigurationsWithTheReason) {
  const std::string good = R"({"identity":{"product_name":"T","version":"1.0.0","identifier":"a.b"},
    "windows":[{"label":"main","page":"index.html","title":"T","width":640,"height":560}],
    "global_scripts":true,"private_platform_interfaces":true,"url_schemes":["t"],
    "updater":{"endpoints":["https://x/latest.json"],"public_key":"k","windows_install_mode":"passive"},
    "icons":[],"permissions":[{"windows":["main"],"operations":["event.emit"]}]})";
  ASSERT_TRUE(parse(good));

  // Replaces the first place where the piece occurs. A piece that is not in the good text makes
  // find answer npos, and replace then throws, so a mistyped case cannot pass as an unchanged
  // configuration.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return parse(s);
  };
  // The background is optional: without the key the window has none, and the parse still succeeds.
  EXPECT_FALSE(parse(good)->framework.windows[0].background);
  // Hex digits may be of either case, even mixed: #0B0d1F gives 0x0b, 0x0d and 0x1f.
  const auto coloured = with(R"("height":560)", R"("height":560,"background":"#0B0d1F")");
  ASSERT_TRUE(coloured) << coloured.error();
  const auto rgb = *coloured->framework.windows[0].background;
  EXPECT_EQ((std::vector<int>{rgb.r, rgb.g, rgb.b}), (std::vector<int>{0x0b, 0x0d, 0x1f}));

  struct Case {
    std::string from, to, error_part;
  };
  // Each case breaks one rule. Among the colours, #0b0d1 is a digit short, #0b0d1g has the right
  // length but a character that is no hex digit, 0b0d16a has seven characters but no "#", and 11
  // is a number where a text is due.
  const Case cases[] = {
      {R"("1.0.0")", R"("1.0")", "invalid version \"1.0\""},
      {R"("1.0.0")", R"(100)", "`identity.version` has the wrong type"},
      {R"("label":"main",)", "", "missing `windows.label`"},
      {R"("windows":["main"])", R"("windows":["ma[in"])", "window label pattern `ma[in`"},
      {R"("url_schemes":["t"])", R"("url_schemes":[1])", "`url_schemes` must hold only texts"},
      {R"("width":640)", R"("width":0)", "window `main` has no size"},
      {R"("height":560)", R"("height":560,"background":"#0b0d1")",
       "`windows.background` of window `main` is not a #RRGGBB colour"},
      {R"("height":560)", R"("height":560,"background":"#0b0d1g")", "not a #RRGGBB colour"},
      {R"("height":560)", R"("height":560,"background":"0b0d16a")", "not a #RRGGBB colour"},
      {R"("height":560)", R"("height":560,"background":11)", "has the wrong type"},
  };
  for (const auto& c : cases) {
    auto r = with(c.from, c.to);
    ASSERT_FALSE(r) << c.to;
    // Only a part of the message is looked for, so wording around it may change; what matters is
    // that it names the key or value at fault.
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
  // The first text is not complete JSON; the second is, but an array stands where the object with
  // the sections is expected.
  EXPECT_FALSE(parse("{"));
  EXPECT_FALSE(parse("[]"));
}

}  // namespace
}  // namespace tavrin::config
