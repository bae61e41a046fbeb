/*
 * Holds, in memory, what a test has scripted for the service and what the service has noted for
 * the test. The class's methods all take the one mutex, and getters return copies, so a caller
 * keeps no reference into state another thread may change. Faults and result answers are queues
 * whose entries are used up as they are taken; the other values are replaced or read as a whole.
 * Shutdown sets a flag that is not cleared again and ends the sleeps in progress.
 */
#include "control.h"

#include <chrono>

namespace tavrin::service {

std::optional<FaultKind> fault_kind_from_name(std::string_view name) {
  if (name == "status") return FaultKind::kStatus;
  if (name == "hang") return FaultKind::kHang;
  if (name == "drop") return FaultKind::kDrop;
  if (name == "drop_after_raw") return FaultKind::kDropAfterRaw;
  if (name == "no_final_newline") return FaultKind::kNoFinalNewline;
  return std::nullopt;
}

// Faults of one endpoint are given in the order they were added, each until its count is used up.
void Control::add_fault(const std::string& endpoint, Fault fault, int count) {
  std::lock_guard lock(mu_);
  faults_[endpoint].push_back(Queued{std::move(fault), count});
}

// The entry is copied before its count drops, since the pop destroys it. With a count of 2 the
// first call leaves 1 and the second removes it; a count of 0 or less still gives the fault once.
std::optional<Fault> Control::take_fault(const std::string& endpoint) {
  std::lock_guard lock(mu_);
  auto it = faults_.find(endpoint);
  if (it == faults_.end() || it->second.empty()) return std::nullopt;
  auto& front = it->second.front();
  Fault fault = front.fault;
  if (--front.remaining <= 0) it->second.pop_front();
  return fault;
}

void Control::clear_faults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

void Control::set_update(std::optional<PublishedUpdate> update) {
  std::lock_guard lock(mu_);
  update_ = std::move(update);
}

std::optional<PublishedUpdate> Control::update() const {
  std::lock_guard lock(mu_);
  return update_;
}

void Control::record(nlohmann::json entry) {
  std::lock_guard lock(mu_);
  journal_.push_back(std::move(entry));
}

nlohmann::json Control::journal() const {
  std::lock_guard lock(mu_);
  return journal_;
}

void Control::clear_journal() {
  std::lock_guard lock(mu_);
  journal_ = nlohmann::json::array();
}

void Control::set_notice(std::optional<nlohmann::json> notice) {
  std::lock_guard lock(mu_);
  notice_ = std::move(notice);
}

std::optional<nlohmann::json> Control::notice() const {
  std::lock_guard lock(mu_);
  return notice_;
}

void Control::set_preview_overrides(nlohmann::json overrides) {
  std::lock_guard lock(mu_);
  preview_overrides_ = std::move(overrides);
}

nlohmann::json Control::preview_overrides() const {
  std::lock_guard lock(mu_);
  return preview_overrides_;
}

void Control::add_result_answer(nlohmann::json answer, int count) {
  std::lock_guard lock(mu_);
  result_answers_.emplace_back(std::move(answer), count);
}

// Counts down as take_fault does, on a single queue for all requests.
std::optional<nlohmann::json> Control::take_result_answer() {
  std::lock_guard lock(mu_);
  if (result_answers_.empty()) return std::nullopt;
  auto& front = result_answers_.front();
  nlohmann::json answer = front.first;
  if (--front.second <= 0) result_answers_.pop_front();
  return answer;
}

void Control::clear_result_answers() {
  std::lock_guard lock(mu_);
  result_answers_.clear();
}

void Control::remember_code(const std::string& email, const std::string& code) {
  std::lock_guard lock(mu_);
  codes_[email] = code;
}

std::optional<std::string> Control::last_code(const std::string& email) const {
  std::lock_guard lock(mu_);
  auto it = codes_.find(email);
  if (it == codes_.end()) return std::nullopt;
  return it->second;
}

// The wait releases the mutex, so other calls go on meanwhile. The predicate absorbs spurious
// wakeups and makes a sleep begun after shutdown return at once.
void Control::sleep_for(int ms) {
  std::unique_lock lock(mu_);
  wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void Control::shutdown() {
  {
    // Set under the mutex, so that a sleeper cannot check the flag, miss the change and then miss
    // the notification.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
}

}  // namespace tavrin::service
