#include "lib/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "config/config.h"
#include "lib/app_state.h"
#include "lib/dispatcher.h"
#include "lib/fatal.h"
#include "lib/setup.h"
#include "platform/gtk/gtk_app.h"
#include "platform/gtk/opener_service.h"
#include "platform/process_service.h"

namespace tavrin {
namespace {

constexpr size_t kConfigStackBytes = 8 * 1024 * 1024;

struct ConfigJob {
  std::optional<Result<config::AppConfig>> result;
};

void* build_config(void* arg) {
  pthread_setname_np(pthread_self(), "tavrin-config");
  static_cast<ConfigJob*>(arg)->result = config::build_embedded();
  return nullptr;
}

// Builds the embedded configuration on a thread of its own with a deep stack.
config::AppConfig build_config_on_big_stack() {
  ConfigJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStackBytes);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_config, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result)
    fatal("the generated configuration failed during creation" +
          (job.result ? ": " + job.result->error() : std::string()));
  return std::move(**job.result);
}

// A framework service this build does not have.
std::unique_ptr<platform::Service> not_built() { return nullptr; }

void register_services(platform::AppSpec& spec) {
  using Factory = std::unique_ptr<platform::Service> (*)();
  // In registration order.
  const Factory factories[] = {
      not_built,                            // single-instance guard
      not_built,                            // sign-in link delivery
      platform::gtk::make_opener_service,   // external link opener
      not_built,                            // self-updater
      platform::make_process_service,       // process exit and relaunch
      not_built,                            // global hotkey
  };
  for (Factory make : factories)
    if (auto service = make()) spec.services.push_back(std::move(service));
}

}  // namespace

int run() {
  platform::AppSpec spec;
  spec.manage(std::make_shared<AppState>());
  register_services(spec);
  spec.setup = [](platform::App& app) { return run_setup(app, setup_steps()); };
  spec.commands = dispatch;

  spec.config = build_config_on_big_stack().framework;

  auto built = platform::gtk::build(std::move(spec));
  if (!built) fatal("error while building the application: " + built.error());
  if (!built->runner) return built->exit_status;

  auto status = built->runner->run([](platform::App&, platform::RunEvent&) {});
  if (!status) fatal("error while running the set-up: " + status.error());
  // Worker threads (the pending ticker) hold the application until the very
  // end, so the process leaves without tearing it down.
  std::fflush(nullptr);
  std::_Exit(*status);
}

}  // namespace tavrin
