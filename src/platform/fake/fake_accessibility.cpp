/*
 * Plays the accessibility interface over the `fields` map. Elements carry just a field id, and
 * each query looks that id up again, so changes a test makes to a field show through elements
 * already handed out. The id must still be in the map by then, since at() throws otherwise.
 * Elements share ownership of the ledger, so releases are counted even after the fake itself is
 * gone.
 */
#include "platform/fake/fake_accessibility.h"

namespace tavrin::platform::fake {
namespace {

class FakeElement final : public AxElement {
 public:
  FakeElement(int field, std::shared_ptr<FakeAccessibility::Ledger> ledger)
      : field_(field), ledger_(std::move(ledger)) {
    ++ledger_->handed_out[field_];
  }
  ~FakeElement() override {
    // The hook runs before the count rises, so it still sees the old number of releases.
    if (ledger_->on_call) ledger_->on_call("release " + std::to_string(field_));
    ++ledger_->released[field_];
  }
  int field() const { return field_; }

 private:
  int field_;
  std::shared_ptr<FakeAccessibility::Ledger> ledger_;
};

}  // namespace

void FakeAccessibility::note(const std::string& call) {
  if (ledger->on_call) ledger->on_call(call);
}

int FakeAccessibility::field_of(const AxElement& element) {
  // The unchecked cast is valid only for elements that this fake made.
  return static_cast<const FakeElement&>(element).field();
}

AxElementPtr FakeAccessibility::focused_element() {
  note("focused");
  if (!focused || fields.count(*focused) == 0) return nullptr;
  return std::make_unique<FakeElement>(*focused, ledger);
}

std::optional<int32_t> FakeAccessibility::process_id(const AxElement& element) {
  note("pid");
  return fields.at(field_of(element)).pid;
}

std::optional<std::string> FakeAccessibility::window_title(const AxElement& element) {
  note("title");
  return fields.at(field_of(element)).window_title;
}

AxCode FakeAccessibility::set_selected_text(AxElement& element, std::string_view utf8) {
  note("set");
  auto& field = fields.at(field_of(element));
  if (field.refusal != 0) return field.refusal;
  field.text += utf8;
  return 0;
}

bool FakeAccessibility::trusted(bool prompt) {
  note("trusted");
  trust_queries.push_back(prompt);
  if (prompt && prompt_grants) is_trusted = true;
  return is_trusted;
}

}  // namespace tavrin::platform::fake
