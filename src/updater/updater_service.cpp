/*
 * Answers the pages' "updater" operations by running an UpdateClient on worker threads and
 * remembering what it found. handle_deferred() starts a thread that runs handle() for the blocking
 * operations and leaves "configured" to a direct call. last_update_ holds the latest offer and
 * package_ its downloaded bytes; mutex_ guards both and is not held while the client works.
 * Another operation may therefore change them meanwhile, which is why same_update() is asked
 * before a package is kept or installed.
 */
#include "updater/updater_service.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "base/json_args.h"
#include "updater/http_fetch.h"

namespace tavrin::updater {
namespace {

using nlohmann::json;
using platform::CommandOutcome;

CommandOutcome fail(const std::string& text) {
  return Result<std::string>(Err("updater: " + text));
}
CommandOutcome null_answer() { return Result<std::string>("null"); }

// Date, notes and running version do not count, so a manifest that only rewrites its notes keeps
// the downloaded package valid.
bool same_update(const Update& a, const Update& b) {
  return a.version == b.version && a.url == b.url && a.signature == b.signature;
}

std::string update_json(const Update& u) {
  auto optional = [](const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); };
  json answer = {{"version", u.version},
                 {"currentVersion", u.current_version},
                 {"date", optional(u.date)},
                 {"body", optional(u.body)}};
  // By default dump() throws on invalid UTF-8; `replace` substitutes such bytes in the manifest's
  // texts.
  return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

class UpdaterService final : public platform::Service {
 public:
  UpdaterService(std::unique_ptr<UpdateClient> client, std::string client_error, bool configured)
      : client_(std::move(client)),
        client_error_(std::move(client_error)),
        configured_(configured) {}

  ~UpdaterService() override {
    // The threads are joined outside the lock, since a worker needs mutex_ to finish and would
    // otherwise deadlock. Destruction waits for running operations, which use this object's
    // members.
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }

  std::string_view name() const override { return "updater"; }

  // Every operation waits on the network or the disk: it runs on a worker
  // thread of its own and answers from there.
  bool handle_deferred(platform::App& app, std::string_view op, std::string_view args_json,
                       std::string_view window, platform::DeferredReply& reply) override {
    if (op != "check" && op != "download" && op != "install" && op != "download_and_install")
      return false;
    std::lock_guard lock(mutex_);
    // The worker outlives this call, so the string views are copied into strings. `app` is held by
    // reference and must outlive the worker.
    workers_.emplace_back([this, &app, op = std::string(op), args = std::string(args_json),
                           window = std::string(window), reply = std::move(reply)] {
      auto outcome = handle(app, op, args, window);
      reply(outcome ? std::move(*outcome) : Err("updater: unknown operation " + op));
    });
    return true;
  }

  CommandOutcome handle(platform::App&, std::string_view op, std::string_view args_json,
                        std::string_view /*window*/) override {
    // Answered before the client is looked at, so it works without one.
    if (op == "configured") return Result<std::string>(configured_ ? "true" : "false");
    if (op != "check" && op != "download" && op != "install" && op != "download_and_install")
      return std::nullopt;
    if (!client_)
      return fail(client_error_.empty() ? "the updater is not available" : client_error_);
    if (op == "check") return check();

    std::string command = "updater." + std::string(op);
    auto args = JsonArgs::parse(args_json, command);
    if (!args) return fail(args.error());
    auto version = args->text("version");
    if (!version) return fail(version.error());
    // Leaves before the download below: install() uses the stored package and looks up the version
    // itself.
    if (op == "install") return install(*version);
    auto update = found_update(*version);
    if (!update) return fail(update.error());
    auto package = client_->download(*update);
    if (!package) return fail(package.error());
    if (op == "download") {
      std::lock_guard lock(mutex_);
      // A check may have changed the offer during the download. If 1.6.0 has replaced 1.5.0, the
      // 1.5.0 bytes are dropped, though the answer is still null.
      if (last_update_ && same_update(*last_update_, package->update))
        package_ = std::make_shared<const Package>(std::move(*package));
      return null_answer();
    }
    if (auto ok = client_->install(*package); !ok) return fail(ok.error());
    forget();
    return null_answer();
  }

 private:
  // A failed check returns before touching the state, so the earlier offer and package remain
  // usable.
  CommandOutcome check() {
    auto found = client_->check();
    if (!found) return fail(found.error());
    std::lock_guard lock(mutex_);
    if (!*found) {
      last_update_.reset();
      package_.reset();
      return null_answer();
    }
    if (package_ && !same_update(package_->update, **found)) package_.reset();
    last_update_ = **found;
    return Result<std::string>(update_json(**found));
  }

  // Returns a copy, which stays valid after the lock is released and another check replaces the
  // offer.
  Result<Update> found_update(const std::string& version) {
    std::lock_guard lock(mutex_);
    if (!last_update_) return Err("no update was found by the last check");
    if (last_update_->version != version)
      return Err("version " + version + " is not the update found by the last check (" +
                 last_update_->version + ")");
    return *last_update_;
  }

  CommandOutcome install(const std::string& version) {
    auto update = found_update(version);
    if (!update) return fail(update.error());
    // This reference keeps the bytes alive during the install even if a check resets package_. The
    // offer is compared again because the lock was released after found_update().
    std::shared_ptr<const Package> package;
    {
      std::lock_guard lock(mutex_);
      if (package_ && same_update(package_->update, *update)) package = package_;
    }
    if (!package) return fail("the update " + version + " has not been downloaded");
    if (auto ok = client_->install(*package); !ok) return fail(ok.error());
    forget();
    return null_answer();
  }

  // After an install nothing is offered until the next check.
  void forget() {
    // Takes the lock itself, so callers must not hold it: std::mutex is not recursive.
    std::lock_guard lock(mutex_);
    last_update_.reset();
    package_.reset();
  }

  std::unique_ptr<UpdateClient> client_;
  std::string client_error_;
  const bool configured_;
  std::mutex mutex_;
  std::optional<Update> last_update_;
  std::shared_ptr<const Package> package_;  // shared so that an install copies no bytes
  std::vector<std::thread> workers_;
};

}  // namespace

std::unique_ptr<platform::Service> make_updater_service(const config::UpdaterSettings& settings,
                                                        const config::SemVer& current_version) {
  const bool configured = !settings.endpoints.empty();
  UpdaterOptions options;
  options.endpoints = settings.endpoints;
  options.public_key = settings.public_key;
  options.current_version = current_version;
  // all_of() is true for an empty list, hence the test of `configured`. One https endpoint among
  // loopback http ones makes this false, and create() then refuses the http ones.
  options.allow_plain_http_loopback =
      configured && std::ranges::all_of(settings.endpoints, [](const std::string& url) {
        return is_loopback_http_url(url);
      });
  auto updater = Updater::create(std::move(options));
  // A settings error still yields a service, so that pages receive its text as the answer.
  if (!updater) return make_updater_service(nullptr, updater.error(), configured);
  return make_updater_service(std::make_unique<Updater>(std::move(*updater)), {}, configured);
}

std::unique_ptr<platform::Service> make_updater_service(std::unique_ptr<UpdateClient> client,
                                                        std::string client_error, bool configured) {
  return std::make_unique<UpdaterService>(std::move(client), std::move(client_error), configured);
}

}  // namespace tavrin::updater
