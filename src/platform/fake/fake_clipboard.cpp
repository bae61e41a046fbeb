/*
 * Keeps clipboard state in the public fields of FakeClipboard, while its sessions act on them by
 * reference, so the clipboard must outlive them. Sessions opened side by side see the same
 * content. Attempts are counted before errors are applied.
 */
#include "platform/fake/fake_clipboard.h"

namespace tavrin::platform::fake {
namespace {

class FakeSession final : public ClipboardSession {
 public:
  explicit FakeSession(FakeClipboard& owner) : owner_(owner) { ++owner_.open_sessions; }
  ~FakeSession() override { --owner_.open_sessions; }

  Status set_text(std::string_view utf8) override {
    ++owner_.sets;
    if (owner_.set_error) return Err(*owner_.set_error);
    owner_.content = std::string(utf8);
    return {};
  }

  Status set_primary_text(std::string_view utf8) override {
    ++owner_.primary_sets;
    if (owner_.primary_error) return Err(*owner_.primary_error);
    owner_.primary = std::string(utf8);
    return {};
  }

  Result<std::string> read_text() override {
    ++owner_.reads;
    // Runs before the checks below, so the hook can change the content or set read_error for this
    // very read.
    if (owner_.before_read) owner_.before_read(owner_);
    if (owner_.read_error) return Err(*owner_.read_error);
    if (!owner_.content) return Err("no text on the clipboard");
    return *owner_.content;
  }

 private:
  FakeClipboard& owner_;
};

}  // namespace

Result<std::unique_ptr<ClipboardSession>> FakeClipboard::open() {
  if (open_error) return Err(*open_error);
  return std::make_unique<FakeSession>(*this);
}

}  // namespace tavrin::platform::fake
