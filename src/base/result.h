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

// An error whose kind its caller decides on, beside the text that is logged
// and passed on. `Kind` is an enum of the module that gives it.
template <typename Kind>
struct Failure {
  Kind kind;
  std::string text;
};

}  // namespace tavrin
