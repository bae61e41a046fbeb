// The HTTP service: routes, authentication, quota and the NDJSON stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavrin::service {

class ScriptedEngine;

struct Options {
  std::string host = "127.0.0.1";
  int port = 47615;  // 0: any free port
  std::string db_path;
  bool test_control = false;
  std::int64_t session_ttl_sec = 30 * 24 * 3600;
  // Cheapest password-hash limits (tests); otherwise the interactive ones.
  bool fast_password_hash = false;
  std::size_t max_audio_bytes = 64u << 20;
  std::size_t max_json_bytes = 1u << 20;
  // Connections: workers serving requests at once, and how long a request
  // may take to arrive: its head from its first byte, and the whole request.
  std::size_t max_workers = 512;
  std::int64_t head_timeout_ms = 10000;
  std::int64_t request_timeout_ms = 60000;
  std::function<std::int64_t()> clock_ms;          // null: the system clock
  std::function<void(std::string_view line)> log;  // null: standard error
};

class Service {
 public:
  static Result<std::unique_ptr<Service>> create(Options options);
  ~Service();

  // Binds the listening socket; answers the port.
  Result<int> bind();
  // Serves until stop(); call after bind().
  void run();
  void stop();

  ScriptedEngine& engine();

 private:
  struct Impl;
  explicit Service(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::service
