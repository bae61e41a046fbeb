// Updates: the manifest and package of the update the control interface
// published.
#include <sys/utsname.h>

#include <algorithm>
#include <memory>
#include <string>

#include "service_impl.h"

namespace tavrin::service {
namespace {

// The update manifest and the package it lists, where the real service
// publishes them.
constexpr std::string_view kManifestPath = "/releases/latest/download/latest.json";
constexpr std::string_view kPackagePrefix = "/releases/latest/download/tavrin-";

// The manifest's platform key of this machine, as the client reads it:
// "linux-" and the machine name (e.g. "linux-x86_64").
std::string platform_key() {
  utsname u{};
  if (::uname(&u) != 0) return "linux-unknown";
  return std::string("linux-") + u.machine;
}

}  // namespace

void Service::Impl::update_routes() {
  // Without a published update, the manifest lists nothing newer than any
  // client (version 0.0.0, no platforms), which a client reads as "no update".
  svr.Get(std::string(kManifestPath),
          plain([this](const httplib::Request&, httplib::Response&) -> Checked<json> {
            return update_manifest();
          }));
  svr.Get(std::string(kPackagePrefix) + platform_key(),
          [this](const httplib::Request& req, httplib::Response& res) { serve_package(req, res); });
}

std::string Service::Impl::package_url() const {
  return "http://" + opt.host + ":" + std::to_string(port) + std::string(kPackagePrefix) +
         platform_key();
}

json Service::Impl::update_manifest() {
  auto update = control.update();
  if (!update)
    return json{{"version", "0.0.0"},
                {"notes", nullptr},
                {"pub_date", nullptr},
                {"platforms", json::object()}};
  auto optional = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  return json{{"version", update->version},
              {"notes", optional(update->notes)},
              {"pub_date", optional(update->pub_date)},
              {"platforms",
               {{platform_key(), {{"signature", update->signature}, {"url", package_url()}}}}}};
}

void Service::Impl::serve_package(const httplib::Request& req, httplib::Response& res) {
  journal(req, nullptr);
  if (apply_fault(req, res)) return;
  auto update = control.update();
  if (!update) return send_json(res, 404, json{{"error", "no update is published"}});
  std::shared_ptr<const std::string> bytes = update->package;
  res.status = 200;
  res.set_content_provider(bytes->size(), "application/octet-stream",
                           [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                             return sink.write(bytes->data() + offset,
                                               std::min(length, bytes->size() - offset));
                           });
}

}  // namespace tavrin::service
