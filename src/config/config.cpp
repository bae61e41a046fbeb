/*
 * Turns a configuration text into an AppConfig, or into an error text that names the offending
 * key. member() finds a key and checks its type; text() and texts() build on it to copy strings
 * out, and window_options() reads one window. parse() walks identity, windows, url_schemes,
 * updater and permissions in that order and returns at the first error, so a half-filled
 * configuration never gets out. The asset store and the default icon are not set here;
 * build_embedded() adds them to the result.
 */
#include "config/config.h"

#include <nlohmann/json.hpp>

#include "platform/framework/permissions.h"

namespace tavrin::config {
namespace {

using nlohmann::json;

// The pointer leads into obj and is valid only as long as the document is. parse() keeps the
// document as a local, so values must be copied out before it returns. obj has to be a JSON
// object, which the callers check first.
Result<const json*> member(const json& obj, std::string_view path, std::string_view key,
                           json::value_t type) {
  auto it = obj.find(key);
  // The path brings its own trailing dot: "identity." and "version" give identity.version, and
  // top-level keys pass an empty path.
  const std::string where = std::string(path) + std::string(key);
  if (it == obj.end()) return Err("configuration: missing `" + where + "`");
  // Asking for number_float accepts any number, because the parser stores 800 as an integer and
  // 800.5 as a float, and both are valid window sizes.
  bool ok = it->type() == type || (type == json::value_t::number_float && it->is_number()) ||
            (type == json::value_t::number_unsigned && it->is_number_unsigned());
  if (!ok) return Err("configuration: `" + where + "` has the wrong type");
  return &*it;
}

Result<std::string> text(const json& obj, std::string_view path, std::string_view key) {
  auto v = member(obj, path, key, json::value_t::string);
  if (!v) return Err(v.error());
  return (*v)->get<std::string>();
}

Result<std::vector<std::string>> texts(const json& obj, std::string_view path,
                                       std::string_view key) {
  auto v = member(obj, path, key, json::value_t::array);
  if (!v) return Err(v.error());
  std::vector<std::string> out;
  for (const auto& item : **v) {
    // One item of another type rejects the whole list. An empty array passes and gives an empty
    // list.
    if (!item.is_string())
      return Err("configuration: `" + std::string(path) + std::string(key) +
                 "` must hold only texts");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// "#RRGGBB".
std::optional<platform::Rgb> parse_rgb(std::string_view t) {
  // The exact length also keeps the substr calls below in range. Short forms such as #fff are
  // refused.
  if (t.size() != 7 || t[0] != '#') return std::nullopt;
  uint8_t v[3];
  for (int i = 0; i < 3; ++i) {
    unsigned n = 0;
    // Two hex digits per channel, in either case. For #1a2B03 the first pass reads 1a as 1 * 16 +
    // 10 = 26, and the whole text gives 26, 43, 3.
    for (char c : t.substr(1 + 2 * i, 2)) {
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return std::nullopt;
      n = n * 16 + static_cast<unsigned>(d);
    }
    v[i] = static_cast<uint8_t>(n);
  }
  return platform::Rgb{v[0], v[1], v[2]};
}

Result<platform::WindowOptions> window_options(const json& w) {
  if (!w.is_object()) return Err("configuration: a window must be an object");
  platform::WindowOptions o;
  // The path carries no index, so an error here says windows.label without telling which window it
  // was.
  auto label = text(w, "windows.", "label");
  if (!label) return Err(label.error());
  auto page = text(w, "windows.", "page");
  if (!page) return Err(page.error());
  auto title = text(w, "windows.", "title");
  if (!title) return Err(title.error());
  auto width = member(w, "windows.", "width", json::value_t::number_float);
  if (!width) return Err(width.error());
  auto height = member(w, "windows.", "height", json::value_t::number_float);
  if (!height) return Err(height.error());
  o.label = *label;
  o.page = *page;
  o.title = *title;
  o.width = (*width)->get<double>();
  o.height = (*height)->get<double>();
  // Zero and negative sizes are refused here, since member() checks only that the values are
  // numbers.
  if (o.width <= 0 || o.height <= 0)
    return Err("configuration: window `" + o.label + "` has no size");
  // The key may be absent, but once present it must be a valid colour: null or a misspelt value is
  // an error and not a silent default.
  if (w.contains("background")) {
    auto background = text(w, "windows.", "background");
    if (!background) return Err(background.error());
    o.background = parse_rgb(*background);
    if (!o.background)
      return Err("configuration: `windows.background` of window `" + o.label +
                 "` is not a #RRGGBB colour");
  }
  return o;
}

}  // namespace

Result<AppConfig> parse(std::string_view json_text) {
  // With exceptions off, a syntax error yields a discarded value, which the next line turns into
  // an ordinary error result.
  json doc = json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return Err("configuration: not a JSON object");
  AppConfig c;

  auto identity = member(doc, "", "identity", json::value_t::object);
  if (!identity) return Err(identity.error());
  auto product = text(**identity, "identity.", "product_name");
  if (!product) return Err(product.error());
  auto version_text = text(**identity, "identity.", "version");
  if (!version_text) return Err(version_text.error());
  auto version = parse_semver(*version_text);
  if (!version) return Err("configuration: " + version.error());
  auto identifier = text(**identity, "identity.", "identifier");
  if (!identifier) return Err(identifier.error());
  c.version = *version;
  c.framework.product_name = *product;
  // Written back from the parsed version, so the text and the structured form cannot disagree.
  c.framework.version = to_string(c.version);
  c.framework.identifier = *identifier;

  auto windows = member(doc, "", "windows", json::value_t::array);
  if (!windows) return Err(windows.error());
  // An empty array is accepted and leaves the window list empty; the order of the file is kept.
  for (const auto& w : **windows) {
    auto o = window_options(w);
    if (!o) return Err(o.error());
    c.framework.windows.push_back(std::move(*o));
  }

  auto schemes = texts(doc, "", "url_schemes");
  if (!schemes) return Err(schemes.error());
  c.framework.url_schemes = *schemes;

  auto updater = member(doc, "", "updater", json::value_t::object);
  if (!updater) return Err(updater.error());
  auto endpoints = texts(**updater, "updater.", "endpoints");
  if (!endpoints) return Err(endpoints.error());
  auto key = text(**updater, "updater.", "public_key");
  if (!key) return Err(key.error());
  auto mode = text(**updater, "updater.", "windows_install_mode");
  if (!mode) return Err(mode.error());
  // Filled by position, so this order must follow the members of UpdaterSettings. The key and the
  // install mode are checked only for being texts.
  c.updater = {*endpoints, *key, *mode};

  auto permissions = member(doc, "", "permissions", json::value_t::array);
  if (!permissions) return Err(permissions.error());
  for (const auto& p : **permissions) {
    if (!p.is_object()) return Err("configuration: a permission entry must be an object");
    platform::Capability cap;
    auto labels = texts(p, "permissions.", "windows");
    if (!labels) return Err(labels.error());
    auto ops = texts(p, "permissions.", "operations");
    if (!ops) return Err(ops.error());
    // Patterns are validated while loading, so a malformed one stops the load with its text in the
    // message. Operation names get no such check.
    for (const auto& pattern : *labels)
      if (auto ok = platform::validate_glob(pattern); !ok)
        return Err("configuration: window label pattern `" + pattern + "`: " + ok.error());
    cap.windows = *labels;
    cap.operations = *ops;
    c.framework.capabilities.push_back(std::move(cap));
  }
  return c;
}

}  // namespace tavrin::config
