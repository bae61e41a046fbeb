// Deterministic rewrites of a transcript per processing style.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::service {

bool is_known_style(std::string_view style);

// The text rewritten for `style`; nothing for an unknown style.
std::optional<std::string> apply_style(std::string_view text, std::string_view style);

}  // namespace tavrin::service
