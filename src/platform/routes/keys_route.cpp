/*
 * Chooses among candidate key backends anew on each call, so the choice follows the focus.
 * create_source tries every applying candidate in order, while ready and prepare ask just the
 * first.
 */
#include "platform/routes/keys_route.h"

namespace tavrin::platform {
namespace {

class KeysRoute final : public SyntheticKeys {
 public:
  explicit KeysRoute(std::vector<KeysCandidate> candidates) : candidates_(std::move(candidates)) {}

  Result<std::unique_ptr<KeySource>> create_source() override {
    std::string failures;
    for (auto& c : candidates_) {
      // An empty `applies` counts as applying; a candidate without keys is passed over and leaves
      // no error.
      if (!c.keys || (c.applies && !c.applies())) continue;
      auto source = c.keys->create_source();
      if (source) return source;
      failures += (failures.empty() ? "" : "; ") + c.name + ": " + source.error();
    }
    // No text means that nothing applied, since each failed attempt adds its name and cause.
    if (failures.empty()) return Err("no keystroke path reaches the focused window");
    return Err(failures);
  }

  // The route waits only for the first candidate that applies: the later
  // ones are tried when it fails.
  bool ready() override {
    for (auto& c : candidates_)
      if (c.keys && (!c.applies || c.applies())) return c.keys->ready();
    // Nothing applies, so there is nothing to wait for; create_source then reports the error.
    return true;
  }

  void prepare(std::function<void(Status)> done) override {
    for (auto& c : candidates_)
      if (c.keys && (!c.applies || c.applies())) return c.keys->prepare(std::move(done));
    done({});
  }

 private:
  std::vector<KeysCandidate> candidates_;
};

}  // namespace

std::shared_ptr<SyntheticKeys> make_keys_route(std::vector<KeysCandidate> candidates) {
  return std::make_shared<KeysRoute>(std::move(candidates));
}

}  // namespace tavrin::platform
