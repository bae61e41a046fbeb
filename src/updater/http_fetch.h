// Bounded HTTP(S) GET for the updater, on libcurl.
//
// URL rule: https only; with `allow_plain_http_loopback`, http also for the
// hosts 127.x.x.x (dotted quad), localhost and [::1]. Each URL is parsed on
// a fresh URL handle; redirects are followed by hand (at most 5), each
// target checked by the rule before it is contacted.
//
// Any thread; no shared state beyond libcurl's one-time global set-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tavrin::updater {

struct FetchPolicy {
  bool allow_plain_http_loopback = false;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};  // redirects included
  std::chrono::milliseconds stall_timeout{0};       // 0: no stall limit
  uint64_t max_bytes = 1 << 20;
  std::string what = "the response";  // names the body in a size error
  std::string user_agent;
};

// The URL in its normalised form, or why it is refused:
//   invalid URL "<url>": <reason>
//   not an https URL: <url>
Result<std::string> check_url(std::string_view url, bool allow_plain_http_loopback);

// Whether `url` is a plain-http URL on a loopback host (the hosts above).
bool is_loopback_http_url(std::string_view url);

// The body of a 2xx answer. Errors:
//   cannot fetch <url>: <transport error>
//   <url> answered HTTP <status>
//   <what> is larger than <max_bytes> bytes
//   refusing a redirect from <url>: <check_url error>
//   too many redirects from <url>
Result<std::vector<uint8_t>> fetch(std::string_view url, const FetchPolicy& policy);

}  // namespace tavrin::updater
