#include "startup/run.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/os_error_text.h"
#include "commands/dispatcher.h"
#include "config/config.h"
#include "platform/atspi/atspi_accessibility.h"
#include "platform/clock.h"
#include "platform/desktop_session.h"
#include "platform/framework/hotkey_service.h"
#include "platform/framework/link_delivery.h"
#include "platform/framework/process_service.h"
#include "platform/gtk/gtk_app.h"
#include "platform/gtk/gtk_clipboard.h"
#include "platform/gtk/gtk_confirmation.h"
#include "platform/gtk/gtk_panels.h"
#include "platform/gtk/gtk_tray.h"
#include "platform/gtk/instance_guard.h"
#include "platform/gtk/opener_service.h"
#include "platform/keyring.h"
#include "platform/portal/portal_bus.h"
#include "platform/portal/portal_hotkeys.h"
#include "platform/portal/portal_keys.h"
#include "platform/pulse/pulse_audio_input.h"
#include "platform/routes/hotkey_route.h"
#include "platform/routes/keys_route.h"
#include "platform/routes/program_focus.h"
#include "platform/secret/secret_keyring.h"
#include "platform/wall_clock.h"
#include "platform/wayland/data_control_clipboard.h"
#include "platform/wayland/virtual_keyboard.h"
#include "platform/x11/keyboard_focus.h"
#include "platform/x11/x11_hotkeys.h"
#include "platform/x11/xtest_keys.h"
#include "shell/deep_link.h"
#include "shell/hotkey.h"
#include "shell/windows.h"
#include "startup/setup.h"
#include "state/app_state.h"
#include "state/context.h"
#include "state/fatal.h"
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
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + os_error_text(rc));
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
                       const std::vector<std::string>& args,
                       std::unique_ptr<platform::Service> instance_guard,
                       std::shared_ptr<platform::LinkDelivery> links,
                       std::shared_ptr<platform::GlobalHotkeys> hotkeys) {
  // In registration order.
  std::unique_ptr<platform::Service> services[] = {
      std::move(instance_guard),                          // single-instance guard
      platform::make_link_delivery_service(links, args),  // sign-in link delivery
      platform::gtk::make_opener_service(),               // external link opener
      std::make_unique<ConfiguredService>("updater", config, make_updater),  // self-updater
      platform::make_process_service(),  // process exit, relaunch
      platform::make_hotkey_service(std::move(hotkeys), hotkey::on_hotkey),  // global hotkey
  };
  for (auto& service : services) plan.services.push_back(std::move(service));
}

// The hotkey backend of the session, and how the start-up line names it.
struct HotkeyChoice {
  std::shared_ptr<platform::GlobalHotkeys> hotkeys;
  const char* path;
  std::shared_ptr<platform::HotkeyRoute> route;  // where the desktop is asked
};

HotkeyChoice choose_hotkeys(platform::SessionType session,
                            const std::shared_ptr<platform::portal::PortalBus>& portal) {
  if (session != platform::SessionType::kWayland)
    return {platform::x11::make_x11_hotkeys(), "X11 grab", nullptr};
  if (portal)
    if (auto hotkeys = platform::portal::make_portal_hotkeys(portal)) {
      // The X11 grab stands in where the desktop does not bind the shortcut.
      auto route = std::make_shared<platform::HotkeyRoute>(std::move(*hotkeys),
                                                           platform::x11::make_x11_hotkeys);
      return {route, "desktop portal", route};
    }
  return {platform::x11::make_x11_hotkeys(), "X11 grab (reaches X11 applications only)", nullptr};
}

// The synthetic keys of the session, and how the start-up line names them.
struct KeysChoice {
  std::shared_ptr<platform::SyntheticKeys> keys;
  std::string path;
};

KeysChoice choose_keys(platform::SessionType session,
                       const std::shared_ptr<platform::portal::PortalBus>& portal,
                       std::shared_ptr<platform::x11::KeyboardFocus> focus,
                       const config::AppConfig& config) {
  auto xtest = platform::x11::make_xtest_keys();
  if (session != platform::SessionType::kWayland) return {xtest, "XTest"};
  // An XWayland window has the X input focus; a native Wayland one leaves
  // it on None.
  std::function<bool()> x11_target = [focus = std::move(focus)] {
    return focus->focus_is_x11_window();
  };
  std::vector<platform::KeysCandidate> candidates{{"XTest", xtest, x11_target}};
  std::string path;
  // Paths for any window, in the order they are tried after XTest.
  auto add = [&](std::string name, std::shared_ptr<platform::SyntheticKeys> keys) {
    path += name + ", ";
    candidates.push_back({std::move(name), std::move(keys), nullptr});
  };
  // The compositor's virtual keyboard first: it asks the user nothing.
  if (auto keys = platform::wayland::make_virtual_keyboard_keys())
    add("virtual keyboard", std::move(keys));
  if (portal) {
    platform::portal::PortalKeysOptions options;
    options.bus = portal;
    options.token_file = [&config]() -> std::optional<std::filesystem::path> {
      auto dir = platform::gtk::app_data_dir_of(config.framework.identifier);
      if (!dir) return std::nullopt;
      return *dir / "remote-desktop-token";
    };
    if (auto keys = platform::portal::make_portal_keys(std::move(options)))
      add("desktop portal", std::move(*keys));
  }
  return {platform::make_keys_route(std::move(candidates)), path + "XTest for X11 windows"};
}

// The compositor hands XWayland's clipboard to native windows only while an
// X window has the focus (wlroots): where it offers data control, a text for
// a native window goes onto the seat's Wayland selection instead.
std::shared_ptr<platform::Clipboard> session_clipboard(
    platform::SessionType session, std::shared_ptr<platform::Clipboard> gtk,
    std::shared_ptr<platform::x11::KeyboardFocus> focus) {
  if (session != platform::SessionType::kWayland) return gtk;
  auto wayland = platform::wayland::make_data_control_clipboard(
      gtk, [focus = std::move(focus)] { return focus->focus_is_x11_window(); });
  return wayland ? wayland : gtk;
}

}  // namespace

int run(std::vector<std::string> args) {
  using namespace std::chrono_literals;
  const config::AppConfig config = build_config_on_big_stack();
  // A second launch hands over before it touches anything else (the
  // portal, the accessibility bus, the display).
  auto links = std::make_shared<platform::LinkDelivery>();
  // What the commands, the set-up steps and the shell are handed, made by
  // the set-up once the application exists; it lives until the process ends.
  std::optional<Context> context;
  auto context_of = [&context]() -> Context& {
    if (!context) fatal("[lifecycle] a command came before the set-up made the context");
    return *context;
  };
  // A second launch raises the main window; the links among its arguments
  // go to the link delivery (which holds them until the set-up has run).
  auto second_launch = [links, &context](platform::App& app, const std::vector<std::string>& args,
                                         const std::string& cwd) {
    if (context) windows::on_second_launch(*context, args, cwd);
    links->offer(app, args);
  };
  auto instance = platform::gtk::check_instance(config.framework.identifier, args, second_launch);
  if (instance.exit_status) return *instance.exit_status;

  const auto session = platform::current_session_type();
  std::shared_ptr<platform::portal::PortalBus> portal;
  if (session == platform::SessionType::kWayland) {
    // The windows need positions and stacking a Wayland client is not given.
    platform::gtk::use_x11_windows();
    // The desktop entry's name (desktop/tavrin.desktop.in).
    if (auto bus = platform::portal::PortalBus::connect(10s, "tavrin")) portal = std::move(*bus);
  }

  platform::AppPlan plan;
  Services services;
  services.state = std::make_shared<AppState>();
  // The microphone.
  services.audio = platform::pulse::make_audio_input();
  // The session's keyring.
  services.keyring = platform::secret::make_keyring();
  // Text insertion: accessibility, clipboard and synthetic keys.
  auto keyboard_focus = std::make_shared<platform::x11::KeyboardFocus>();
  platform::atspi::AtspiOptions accessibility;
  accessibility.keyboard_focus_pid = [keyboard_focus] { return keyboard_focus->owner_pid(); };
  auto ax = platform::atspi::make_atspi_accessibility(std::move(accessibility));
  services.accessibility = ax;
  // Which paste keystroke the focus takes; a Wayland client's window is
  // known by its process, through the accessibility bus.
  services.focus = keyboard_focus;
  if (session == platform::SessionType::kWayland)
    services.focus = platform::make_program_focus(keyboard_focus, [ax]() -> std::optional<int32_t> {
      auto element = ax->focused_element();
      return element ? ax->process_id(*element) : std::nullopt;
    });
  services.clipboard =
      session_clipboard(session, platform::gtk::make_gtk_clipboard(), keyboard_focus);
  auto [keys, paste_path] = choose_keys(session, portal, keyboard_focus, config);
  services.keys = keys;
  // Shell: global hotkey, sign-in links, floating panels, tray, confirmations.
  auto [hotkeys, hotkey_path, hotkey_route] = choose_hotkeys(session, portal);
  services.state->hotkey_x11_only = session == platform::SessionType::kWayland && !hotkey_route;
  services.hotkeys = hotkeys;
  services.hotkey_route = hotkey_route;
  services.links = links;
  services.panels = platform::gtk::make_gtk_panels();
  services.tray = platform::gtk::make_gtk_tray();
  services.confirmation = platform::gtk::make_gtk_confirmation();
  services.clock = std::make_shared<platform::SystemClock>();
  register_services(plan, config, args, std::move(instance.guard), links, hotkeys);
  std::fprintf(stderr, "[lifecycle] session: %s; hotkey: %s; paste: %s\n",
               std::string(platform::session_name(session)).c_str(), hotkey_path,
               paste_path.c_str());
  if (session == platform::SessionType::kWayland && std::getenv("DISPLAY") == nullptr)
    fatal(
        "[lifecycle] the windows need XWayland, and this Wayland session has no X display "
        "(DISPLAY)");
  plan.setup = [&](platform::App& app) {
    context.emplace(make_context(
        app, services, records::Env{app.app_data_dir(), nullptr, platform::system_wall_clock()}));
    return run_setup(*context, setup_steps());
  };
  plan.commands = [context_of](platform::App&, const platform::CommandCall& call) {
    return dispatch(context_of(), call);
  };

  plan.config = config.framework;

  auto built = platform::gtk::build(std::move(plan));
  if (!built) fatal("error while building the application: " + built.error());
  if (!built->runner) return built->exit_status;

  // Nothing happens to the windows before the set-up has made the context.
  auto status = built->runner->run([&context](platform::App&, platform::RunEvent& event) {
    if (context) windows::on_run_event(*context, event);
  });
  if (!status) fatal("error while running the set-up: " + status.error());
  // Worker threads (the pending ticker) hold the application until the very
  // end, so the process leaves without tearing it down.
  std::fflush(nullptr);
  std::_Exit(*status);
}

}  // namespace tavrin
