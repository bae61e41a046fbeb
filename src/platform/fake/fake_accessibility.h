// Scripted accessibility interface for unit tests: a set of fields, one of
// which may have the focus, with counted element releases, injectable
// refusals and a hook called at every interface call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/accessibility.h"

namespace tavrin::platform::fake {

struct FakeField {
  std::optional<int32_t> pid;
  std::optional<std::string> window_title;
  std::string text;    // what insertions produced, in order
  AxCode refusal = 0;  // non-zero: set_selected_text answers this code
};

class FakeAccessibility final : public Accessibility {
 public:
  struct Ledger {
    std::map<int, int> handed_out;                         // field id -> elements handed out
    std::map<int, int> released;                           // field id -> elements released
    std::function<void(const std::string& call)> on_call;  // "focused", "release 3", ...
  };

  AxElementPtr focused_element() override;
  std::optional<int32_t> process_id(const AxElement& element) override;
  std::optional<std::string> window_title(const AxElement& element) override;
  AxCode set_selected_text(AxElement& element, std::string_view utf8) override;
  bool trusted(bool prompt) override;

  // The field id an element handed out by this fake refers to.
  static int field_of(const AxElement& element);

  std::map<int, FakeField> fields;
  std::optional<int> focused;  // id in `fields`; none: nothing has the focus
  bool is_trusted = false;
  bool prompt_grants = false;       // a prompted query switches trust on
  std::vector<bool> trust_queries;  // the prompt flag of each query
  std::shared_ptr<Ledger> ledger = std::make_shared<Ledger>();

 private:
  void note(const std::string& call);
};

}  // namespace tavrin::platform::fake
