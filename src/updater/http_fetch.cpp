/*
 * Downloads a body over HTTP(S) within a size limit and one time limit shared by all redirects.
 * fetch passes the starting URL through check_url, then makes one request per hop on a new easy
 * handle and puts each redirect target through the same check before looping. on_data collects the
 * body in a Sink that belongs to that hop, so nothing from a redirect answer reaches the result.
 * Failures come back as error text, and nothing is retried.
 */
#include "updater/http_fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

namespace tavrin::updater {
namespace {

// The loop in fetch counts hops from 0 through 5: the first request and up to five redirects. A
// redirect answered on the sixth request ends the loop with an error.
constexpr int kMaxRedirects = 5;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct CurlTextDeleter {
  void operator()(char* p) const { curl_free(p); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

Status ensure_curl() {
  // The static makes the global set-up run once, even when several threads arrive together. A
  // failure is remembered too, so later fetches report the same error.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK)
    return Err(std::string("libcurl cannot be initialised: ") + curl_easy_strerror(rc));
  return {};
}

std::optional<std::string> url_part(CURLU* h, CURLUPart part) {
  char* raw = nullptr;
  // A part the URL does not have is an error code here and becomes nullopt. On success the text
  // belongs to the caller and must go back through curl_free, which CurlText does.
  if (curl_url_get(h, part, &raw, 0) != CURLUE_OK) return std::nullopt;
  CurlText text(raw);
  return std::string(text.get());
}

bool is_loopback_host(std::string_view host) {
  // libcurl hands out an IPv6 host with its brackets, so they are part of the comparison.
  if (host == "[::1]") return true;
  std::string lower(host);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "localhost") return true;
  // 127.a.b.c, each part 0..255 without a leading zero.
  int parts = 0;
  std::string_view rest = host;
  while (true) {
    size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    // At most three digits pass, so value cannot go above 999. An empty part, as in "127..0.1", is
    // refused here too.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255 || (parts == 0 && value != 127)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts == 4;
}

struct Sink {
  std::vector<uint8_t> body;
  uint64_t max_bytes = 0;
  bool too_large = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  // The size is tested before the bytes are added, so body never holds more than max_bytes. The
  // flag tells fetch why the transfer stopped, as libcurl reports only a write error.
  if (sink->body.size() + n > sink->max_bytes) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->body.insert(sink->body.end(), data, data + n);
  return n;
}

}  // namespace

Result<std::string> check_url(std::string_view url, bool allow_plain_http_loopback) {
  std::string text(url);
  UrlHandle h(curl_url());
  if (!h) return Err("out of memory");
  // With no flags libcurl does not guess a scheme, so "example.com/x" is an error rather than an
  // http URL.
  if (CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
    return Err("invalid URL \"" + text + "\": " + curl_url_strerror(rc));
  auto scheme = url_part(h.get(), CURLUPART_SCHEME);
  auto host = url_part(h.get(), CURLUPART_HOST);
  auto normalised = url_part(h.get(), CURLUPART_URL);
  if (!scheme || !host || !normalised) return Err("invalid URL \"" + text + "\": no host");
  bool ok = *scheme == "https" ||
            (allow_plain_http_loopback && *scheme == "http" && is_loopback_host(*host));
  if (!ok) return Err("not an https URL: " + text);
  return *normalised;
}

bool is_loopback_http_url(std::string_view url) {
  auto checked = check_url(url, /*allow_plain_http_loopback=*/true);
  // The comparison can be case-sensitive because the normalised URL has its scheme in lower case.
  // check_url has already limited http to loopback hosts.
  return checked && checked->starts_with("http://");
}

Result<std::vector<uint8_t>> fetch(std::string_view url, const FetchPolicy& policy) {
  if (auto ok = ensure_curl(); !ok) return std::unexpected(ok.error());
  auto current = check_url(url, policy.allow_plain_http_loopback);
  if (!current) return std::unexpected(current.error());

  using Clock = std::chrono::steady_clock;
  // One deadline for the whole chain: each hop gets only what the earlier ones left, so a row of
  // slow redirects cannot stretch total_timeout.
  const auto deadline = Clock::now() + policy.total_timeout;
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // This must come before the timeout is set below, since libcurl takes a timeout of 0 as no
    // limit. Less than a millisecond left is cut to 0 and counts as reached.
    if (left.count() <= 0)
      return Err("cannot fetch " + *current + ": the time limit of " +
                 std::to_string(policy.total_timeout.count()) + " ms was reached");

    EasyHandle h(curl_easy_init());
    if (!h) return Err("cannot fetch " + *current + ": out of memory");
    Sink sink;
    sink.max_bytes = policy.max_bytes;
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, current->c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR,
                     policy.allow_plain_http_loopback ? "http,https" : "https");
    // libcurl must not follow redirects itself, or their targets would be contacted without going
    // through check_url.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which would not work with calls from
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(policy.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    if (policy.stall_timeout.count() > 0) {
      // The option takes whole seconds, so the limit is rounded up: 1500 ms becomes 2 s, and 1 ms
      // becomes 1 s rather than 0, which would turn it off.
      long secs = static_cast<long>((policy.stall_timeout.count() + 999) / 1000);
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, secs);
    }
    // Can stop a transfer early when the server announces its size; on_data counts the bytes that
    // do arrive.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(policy.max_bytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    if (!policy.user_agent.empty())
      curl_easy_setopt(c, CURLOPT_USERAGENT, policy.user_agent.c_str());

    CURLcode rc = curl_easy_perform(c);
    // Tested before the general error, because a transfer stopped by on_data also has a failing rc
    // and would be reported as a transport error.
    if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED)
      return Err(policy.what + " is larger than " + std::to_string(policy.max_bytes) + " bytes");
    if (rc != CURLE_OK)
      return Err("cannot fetch " + *current + ": " + (errbuf[0] ? errbuf : curl_easy_strerror(rc)));

    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400) {
      char* location = nullptr;
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
      if (location) {
        // location belongs to the handle, which goes away at the end of this pass; check_url
        // copies it into a string of its own. A 3xx answer without a target falls through to the
        // status error.
        auto next = check_url(location, policy.allow_plain_http_loopback);
        if (!next) return Err("refusing a redirect from " + *current + ": " + next.error());
        current = std::move(next);
        continue;
      }
    }
    if (status < 200 || status >= 300)
      return Err(*current + " answered HTTP " + std::to_string(status));
    return std::move(sink.body);
  }
  return Err("too many redirects from " + std::string(url));
}

}  // namespace tavrin::updater
