// Line handling shared by the line-oriented records. Any thread.
#pragma once

#include <string_view>
#include <vector>

namespace tavrin::text_lines {

// Splits at "\n"; a "\r" before the "\n" belongs to the ending, and the last
// line needs no ending (a final "\n" does not start another line).
std::vector<std::string_view> split(std::string_view text);

// Whether the line is empty or holds only Unicode white space.
bool is_blank(std::string_view line);

}  // namespace tavrin::text_lines
