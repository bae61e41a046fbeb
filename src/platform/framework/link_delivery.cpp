/*
 * Picks the URLs of the configured schemes out of argument lists and emits them as a JSON array.
 * Building the service sets the schemes, then records and offers the command line's links; offers
 * made before start are queued batch by batch. The get_current operation reads the recorded launch
 * links, whether or not they have been emitted.
 */
#include "platform/framework/link_delivery.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace tavrin::platform {
namespace {

// Folds only A to Z, whatever the locale; other bytes must be equal.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string json_array(const std::vector<std::string>& links) {
  // Arguments may hold bytes that are not UTF-8. The replace handler substitutes them, where the
  // default one would throw.
  return nlohmann::json(links).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

class LinkDeliveryService final : public Service {
 public:
  LinkDeliveryService(std::shared_ptr<LinkDelivery> links, std::vector<std::string> args)
      : links_(std::move(links)), args_(std::move(args)) {}
  std::string_view name() const override { return "deep_link"; }
  std::optional<int> on_build(App& app) override {
    // Must come first: links_among, used by the next two calls, finds nothing without the schemes.
    links_->set_schemes(app.config().url_schemes);
    links_->set_launch_links(links_->links_among(args_));
    links_->offer(app, args_);
    return std::nullopt;
  }
  CommandOutcome handle(App&, std::string_view op, std::string_view, std::string_view) override {
    if (op != "get_current") return std::nullopt;
    const auto& launch = links_->launch_links();
    return Result<std::string>(launch.empty() ? "null" : json_array(launch));
  }

 private:
  std::shared_ptr<LinkDelivery> links_;
  std::vector<std::string> args_;
};

}  // namespace

std::vector<std::string> LinkDelivery::links_among(std::span<const std::string> args) const {
  std::vector<std::string> out;
  for (const auto& arg : args) {
    // The scheme is what precedes the first colon, so app:x:y has the scheme app; an argument
    // without a colon is skipped.
    const size_t colon = arg.find(':');
    if (colon == std::string::npos) continue;
    for (const auto& scheme : schemes_)
      if (ascii_iequal(std::string_view(arg).substr(0, colon), scheme)) {
        out.push_back(arg);
        // One match is enough; a scheme listed twice must not yield the link twice.
        break;
      }
  }
  return out;
}

void LinkDelivery::offer(App& app, std::span<const std::string> args) {
  auto links = links_among(args);
  if (links.empty()) return;
  if (started_)
    emit(app, links);
  else
    queued_.push_back(std::move(links));
}

void LinkDelivery::start(App& app) {
  // Set before the queue is emptied, so a link offered by a listener during these emits goes out
  // at once instead of staying queued.
  started_ = true;
  auto queued = std::move(queued_);
  queued_.clear();
  for (const auto& links : queued) emit(app, links);
}

void LinkDelivery::emit(App& app, const std::vector<std::string>& links) {
  (void)app.emit(kNewUrlEvent, json_array(links));  // a failed emit is dropped
}

std::unique_ptr<Service> make_link_delivery_service(std::shared_ptr<LinkDelivery> links,
                                                    std::vector<std::string> args) {
  return std::make_unique<LinkDeliveryService>(std::move(links), std::move(args));
}

}  // namespace tavrin::platform
