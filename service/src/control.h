// Test control state: scripted faults, the request journal, the preview
// notice and mailed codes. Only reachable with --test-control.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::service {

enum class FaultKind { kStatus, kHang, kDrop, kDropAfterRaw, kNoFinalNewline };

struct Fault {
  FaultKind kind = FaultKind::kStatus;
  int status = 500;
  std::string body;  // sent as is, JSON text
  int delay_ms = 0;
};

std::optional<FaultKind> fault_kind_from_name(std::string_view name);

// The update the manifest lists: its version and notes, the package served
// and the signature the manifest carries for it (Base64 of a .minisig file,
// given as is, so that it need not match the package).
struct PublishedUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::shared_ptr<const std::string> package;
  std::string signature;
};

class Control {
 public:
  void add_fault(const std::string& endpoint, Fault fault, int count);
  // Takes one use of the next fault queued for `endpoint`.
  std::optional<Fault> take_fault(const std::string& endpoint);
  void clear_faults();

  void record(nlohmann::json entry);
  nlohmann::json journal() const;
  void clear_journal();

  void set_notice(std::optional<nlohmann::json> notice);
  void set_preview_overrides(nlohmann::json overrides);
  nlohmann::json preview_overrides() const;
  std::optional<nlohmann::json> notice() const;

  // Answers of /transcribe/result given before the stored results, each
  // `count` times, in order.
  void add_result_answer(nlohmann::json answer, int count);
  std::optional<nlohmann::json> take_result_answer();
  void clear_result_answers();

  void set_update(std::optional<PublishedUpdate> update);
  std::optional<PublishedUpdate> update() const;

  void remember_code(const std::string& email, const std::string& code);
  std::optional<std::string> last_code(const std::string& email) const;

  // Sleeps up to `ms`; returns early once shutdown() was called.
  void sleep_for(int ms);
  void shutdown();

 private:
  struct Queued {
    Fault fault;
    int remaining = 0;
  };
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<std::string, std::deque<Queued>> faults_;
  nlohmann::json journal_ = nlohmann::json::array();
  std::optional<nlohmann::json> notice_;
  nlohmann::json preview_overrides_ = nlohmann::json::object();
  std::map<std::string, std::string> codes_;
  std::deque<std::pair<nlohmann::json, int>> result_answers_;
  std::optional<PublishedUpdate> update_;
};

}  // namespace tavrin::service
