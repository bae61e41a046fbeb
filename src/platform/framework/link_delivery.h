// Delivery of URLs of the application's own schemes: those on this
// process's command line and those a second launch hands over reach the
// native listeners and pages as the event `deep-link://new-url` (a JSON
// array of the URLs, in order). URLs offered before start() are queued and
// emitted by start(), once the listener is installed.
//
// The object is handed to the shell and, through
// make_link_delivery_service, serves as the framework service "deep_link"
// (operation get_current: the command line's URLs, or null).
//
// Threads: main thread only.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"

namespace tavrin::platform {

inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

class LinkDelivery {
 public:
  explicit LinkDelivery(std::vector<std::string> schemes = {}) : schemes_(std::move(schemes)) {}
  void set_schemes(std::vector<std::string> schemes) { schemes_ = std::move(schemes); }

  // Arguments whose scheme (letter case aside) is one of ours, in order.
  std::vector<std::string> links_among(std::span<const std::string> args) const;

  // Emits the links among `args`, or queues them until start().
  void offer(App& app, std::span<const std::string> args);
  // From now on links are emitted at once; the queued ones go first.
  void start(App& app);

  // Links of this process's own command line.
  const std::vector<std::string>& launch_links() const { return launch_; }
  void set_launch_links(std::vector<std::string> links) { launch_ = std::move(links); }

 private:
  void emit(App& app, const std::vector<std::string>& links);

  std::vector<std::string> schemes_;
  std::vector<std::string> launch_;
  std::vector<std::vector<std::string>> queued_;
  bool started_ = false;
};

// The service registered in order: on build it takes the schemes of the
// application's configuration and offers the links of `args` (the process's
// arguments after the program name).
std::unique_ptr<Service> make_link_delivery_service(std::shared_ptr<LinkDelivery> links,
                                                    std::vector<std::string> args);

}  // namespace tavrin::platform
