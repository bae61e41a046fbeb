// An HTTP server whose connections wait for their requests without a worker.
//
// One thread, the gate, holds every open connection that has no request to
// serve: idle ones between requests, those whose request is still arriving,
// and those being closed. It reads each request's head under bounds (header
// fields, bytes, a deadline from the head's first byte) and, when the body
// is small and has a Content-Length, the body too. Only then does a worker
// take the connection, and the library parses and routes what was read; a
// larger body is read by its handler, still within the request's deadline.
// A slow or endless client costs a descriptor and the bytes it sent, never a
// worker, so the others are answered beside any number of them.
//
// A head over its bounds is answered 431, a request not in by its deadline
// 408 (both with an {error} text), and the connection is closed. A
// connection is closed after any answer that says "Connection: close": its
// unread bytes are read and dropped for a short while first, so that the
// client gets the answer rather than a reset.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace tavrin::service {

struct ConnectionLimits {
  std::size_t max_workers = 512;
  std::size_t max_header_fields = 100;
  std::size_t max_head_bytes = 64u << 10;         // request line, header fields and the blank line
  std::size_t max_early_body = 1u << 20;          // bodies read before a worker takes the request
  std::chrono::milliseconds idle_timeout{2000};   // for the first byte of a request
  std::chrono::milliseconds head_timeout{10000};  // from that byte to the end of the head
  std::chrono::milliseconds request_timeout{60000};  // from that byte to the end of the body
  std::chrono::milliseconds linger{2000};            // unread bytes dropped before closing
};

class GuardedServer final : public httplib::Server {
 public:
  explicit GuardedServer(ConnectionLimits limits);
  ~GuardedServer() override;

  // Replaces the library's: the guard sees every answer first.
  GuardedServer& set_logger(httplib::Logger logger);

  // Whether the request's body stopped arriving at its deadline (a handler
  // reading the body sees only that the reading failed). Any thread that
  // serves `req`.
  bool timed_out(const httplib::Request& req) const;

  // Closes the connections that wait and lets the running requests end.
  // Call after the library's listening has returned. Any thread.
  void close_connections();

 private:
  class Connection;
  class Gate;
  class Workers;

  bool process_and_close_socket(socket_t sock) override;
  void serve(std::unique_ptr<Connection> connection);
  void after_response(const httplib::Request& req, const httplib::Response& res);

  const ConnectionLimits limits_;
  std::unique_ptr<Workers> workers_;
  std::unique_ptr<Gate> gate_;
  httplib::Logger logger_;
  mutable std::mutex serving_mu_;
  std::unordered_map<const httplib::Request*, Connection*> serving_;
};

}  // namespace tavrin::service
