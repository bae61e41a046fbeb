#include "lib/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "config/config.h"
#include "lib/app_state.h"
#include "lib/deep_link.h"
#include "lib/dispatcher.h"
#include "lib/fatal.h"
#include "lib/hotkey.h"
#include "lib/setup.h"
#include "lib/windows.h"
#include "platform/atspi/atspi_accessibility.h"
#include "platform/gtk/gtk_app.h"
#include "platform/gtk/gtk_clipboard.h"
#include "platform/gtk/gtk_confirmation.h"
#include "platform/gtk/gtk_panels.h"
#include "platform/gtk/gtk_tray.h"
#include "platform/gtk/instance_guard.h"
#include "platform/gtk/opener_service.h"
#include "platform/hotkey_service.h"
#include "platform/keyring.h"
#include "platform/link_delivery.h"
#include "platform/process_service.h"
#include "platform/pulse/pulse_audio_input.h"
#include "platform/secret/secret_keyring.h"
#include "platform/wayland/data_control_clipboard.h"
#include "platform/wayland/virtual_keyboard.h"
#include "platform/x11/keyboard_focus.h"
#include "platform/x11/x11_hotkeys.h"
#include "platform/x11/xtest_keys.h"
#include "updater/updater_service.h"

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

// A service registered before the configuration exists and made from it
// when the application is built.
class ConfiguredService final : public platform::Service {
 public:
  using Make = std::unique_ptr<platform::Service> (*)(const config::AppConfig&);
  ConfiguredService(std::string_view name, const config::AppConfig& config, Make make)
      : name_(name), config_(config), make_(make) {}
  std::string_view name() const override { return name_; }
  std::optional<int> on_build(platform::App& app) override {
    inner_ = make_(config_);
    return inner_->on_build(app);
  }
  platform::CommandOutcome handle(platform::App& app, std::string_view op, std::string_view args,
                                  std::string_view window) override {
    return inner_->handle(app, op, args, window);
  }
  bool handle_deferred(platform::App& app, std::string_view op, std::string_view args,
                       std::string_view window, platform::DeferredReply& reply) override {
    return inner_->handle_deferred(app, op, args, window, reply);
  }

 private:
  std::string_view name_;
  const config::AppConfig& config_;
  Make make_;
  std::unique_ptr<platform::Service> inner_;
};

std::unique_ptr<platform::Service> make_updater(const config::AppConfig& c) {
  return updater::make_updater_service(c.updater, c.version);
}

void register_services(platform::AppPlan& plan, const config::AppConfig& config,
                       std::shared_ptr<platform::LinkDelivery> links,
                       std::shared_ptr<platform::GlobalHotkeys> hotkeys) {
  auto args = platform::own_arguments();
  // A second launch raises the main window; the links among its arguments
  // go to the link delivery.
  auto second_launch = [links](platform::App& app, const std::vector<std::string>& args,
                               const std::string& cwd) {
    windows::on_second_launch(app, args, cwd);
    links->offer(app, args);
  };
  // In registration order.
  std::unique_ptr<platform::Service> services[] = {
      platform::gtk::make_instance_guard(args, second_launch),  // single-instance guard
      platform::make_link_delivery_service(links, args),        // sign-in link delivery
      platform::gtk::make_opener_service(),                     // external link opener
      std::make_unique<ConfiguredService>("updater", config, make_updater),  // self-updater
      platform::make_process_service(),  // process exit, relaunch
      platform::make_hotkey_service(std::move(hotkeys), hotkey::on_hotkey),  // global hotkey
  };
  for (auto& service : services) plan.services.push_back(std::move(service));
}

// ---- Wayland sessions, until the keystroke route chooses the path ----------
// A target that is no X window (a native Wayland one) gets the compositor's
// virtual keyboard where it offers one; every other target, and every
// target without a Wayland display, gets XTest.
class SessionKeys final : public platform::SyntheticKeys {
 public:
  SessionKeys(std::shared_ptr<platform::x11::KeyboardFocus> focus,
              std::shared_ptr<platform::SyntheticKeys> virtual_keyboard,
              std::shared_ptr<platform::SyntheticKeys> xtest)
      : focus_(std::move(focus)),
        virtual_keyboard_(std::move(virtual_keyboard)),
        xtest_(std::move(xtest)) {}
  Result<std::unique_ptr<platform::KeySource>> create_source() override {
    if (!focus_->focus_is_x11_window()) return virtual_keyboard_->create_source();
    return xtest_->create_source();
  }

 private:
  std::shared_ptr<platform::x11::KeyboardFocus> focus_;
  std::shared_ptr<platform::SyntheticKeys> virtual_keyboard_;
  std::shared_ptr<platform::SyntheticKeys> xtest_;
};

std::shared_ptr<platform::SyntheticKeys> session_keys(
    std::shared_ptr<platform::x11::KeyboardFocus> focus) {
  auto xtest = platform::x11::make_xtest_keys();
  auto virtual_keyboard = platform::wayland::make_virtual_keyboard_keys();
  if (!virtual_keyboard) return xtest;
  return std::make_shared<SessionKeys>(std::move(focus), std::move(virtual_keyboard),
                                       std::move(xtest));
}

// The compositor hands XWayland's clipboard to native windows only while an
// X window has the focus: where it offers data control, texts also go onto
// the seat's Wayland selection.
std::shared_ptr<platform::Clipboard> session_clipboard(std::shared_ptr<platform::Clipboard> gtk) {
  auto wayland = platform::wayland::make_data_control_clipboard(gtk);
  return wayland ? wayland : gtk;
}
// ---- end of the Wayland sessions' keys and clipboard -------------------------

}  // namespace

int run() {
  platform::AppPlan plan;
  plan.manage(std::make_shared<AppState>());
  // The microphone.
  plan.manage(platform::pulse::make_audio_input());
  // The session's keyring.
  plan.manage<platform::Keyring>(platform::secret::make_keyring());
  // Text insertion: accessibility, clipboard and synthetic keys.
  auto keyboard_focus = std::make_shared<platform::x11::KeyboardFocus>();
  plan.manage<platform::InputFocus>(keyboard_focus);  // which paste keystroke the focus takes
  platform::atspi::AtspiOptions accessibility;
  accessibility.keyboard_focus_pid = [keyboard_focus] { return keyboard_focus->owner_pid(); };
  plan.manage(platform::atspi::make_atspi_accessibility(std::move(accessibility)));
  plan.manage(session_clipboard(platform::gtk::make_gtk_clipboard()));  // see session_clipboard
  plan.manage(session_keys(keyboard_focus));  // Wayland sessions: see session_keys
  // Shell: global hotkey, sign-in links, floating panels, tray, confirmations.
  auto hotkeys = platform::x11::make_x11_hotkeys();
  plan.manage(hotkeys);
  config::AppConfig config;  // filled in below, before the application is built
  auto links = std::make_shared<platform::LinkDelivery>();
  plan.manage(links);
  plan.manage(platform::gtk::make_gtk_panels());
  plan.manage(platform::gtk::make_gtk_tray());
  plan.manage(platform::gtk::make_gtk_confirmation());
  register_services(plan, config, links, hotkeys);
  plan.setup = [](platform::App& app) { return run_setup(app, setup_steps()); };
  plan.commands = dispatch;

  config = build_config_on_big_stack();
  plan.config = config.framework;

  auto built = platform::gtk::build(std::move(plan));
  if (!built) fatal("error while building the application: " + built.error());
  if (!built->runner) return built->exit_status;

  auto status = built->runner->run(windows::on_run_event);
  if (!status) fatal("error while running the set-up: " + status.error());
  // Worker threads (the pending ticker) hold the application until the very
  // end, so the process leaves without tearing it down.
  std::fflush(nullptr);
  std::_Exit(*status);
}

}  // namespace tavrin
