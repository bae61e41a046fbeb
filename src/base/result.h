// Result type used across module edges: a value or the error text the
// owning module fixes. No exceptions cross a module boundary.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tavrin {

template <typename T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> Err(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace tavrin
