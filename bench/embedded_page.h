// The bridge benchmark's page script, embedded at build time.
#pragma once

#include <span>

namespace tavrin::bench {
std::span<const unsigned char> bridge_page_js();
}  // namespace tavrin::bench
