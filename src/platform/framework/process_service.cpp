/*
 * Turns the pages' exit and restart operations into calls on the App and answers with the JSON
 * text null on success. The exit code is checked before the App is called, so bad arguments give
 * an error and do not end the process.
 */
#include "platform/framework/process_service.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace tavrin::platform {
namespace {

using nlohmann::json;

class ProcessService final : public Service {
 public:
  std::string_view name() const override { return "process"; }

  CommandOutcome handle(App& app, std::string_view op, std::string_view args_json,
                        std::string_view /*window*/) override {
    if (op == "exit") {
      auto code = exit_code(args_json);
      if (!code) return Result<std::string>(Err(code.error()));
      app.exit(*code);
      return Result<std::string>("null");
    }
    if (op == "restart") {
      if (auto s = app.restart(); !s) return Result<std::string>(Err("process: " + s.error()));
      return Result<std::string>("null");
    }
    return std::nullopt;
  }

 private:
  static Result<int> exit_code(std::string_view args_json) {
    // Without exceptions, a syntax error comes back as a discarded value, which the next check
    // reports.
    json args = json::parse(args_json, nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded() || !(args.is_object() || args.is_null()))
      return Err("process: the arguments must be a JSON object");
    if (args.is_null()) return 0;
    auto it = args.find("code");
    if (it == args.end() || it->is_null()) return 0;
    // Tested first because is_number_integer is also true for unsigned values. The range is
    // checked at 64 bits before narrowing: 4294967296 is refused, where a bare cast to int would
    // give 0. A fraction such as 1.5 passes neither test and is refused.
    if (it->is_number_unsigned()) {
      auto v = it->get<uint64_t>();
      if (v <= static_cast<uint64_t>(std::numeric_limits<int>::max())) return static_cast<int>(v);
    } else if (it->is_number_integer()) {
      auto v = it->get<int64_t>();
      if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max())
        return static_cast<int>(v);
    }
    return Err("process: `code` must be an integer");
  }
};

}  // namespace

std::unique_ptr<Service> make_process_service() { return std::make_unique<ProcessService>(); }

}  // namespace tavrin::platform
