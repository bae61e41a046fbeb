#include "platform/secret/secret_keyring.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::platform::secret {
namespace {

using Clock = std::chrono::steady_clock;

// How long a call cancelled at its deadline gets to finish before it counts
// as still out.
constexpr std::chrono::milliseconds kCancelGrace{250};

const SecretSchema* schema() {
  static const SecretSchema kSchema = {"app.tavrin.Session",
                                       SECRET_SCHEMA_NONE,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

// Owns a GError.
struct ErrorSlot {
  GError* error = nullptr;
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() {
    if (error != nullptr) g_error_free(error);
  }
  std::string text() const {
    return error != nullptr && error->message != nullptr ? error->message : "unknown error";
  }
};

// Owns a secret text returned by libsecret; wiped when freed.
struct SecretText {
  gchar* value = nullptr;
  SecretText() = default;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() {
    if (value != nullptr) secret_password_free(value);
  }
};

// One asynchronous libsecret call: its cancellable, what its completion
// does, and whether it has completed. Shared with the completion callback,
// so a call that outlived its wait completes into memory of its own.
struct Pending {
  GCancellable* cancellable = g_cancellable_new();
  std::function<void(GAsyncResult*)> finish;
  std::function<void()> after_wait;  // set once the caller stopped waiting
  bool done = false;
  Pending() = default;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending() { g_object_unref(cancellable); }
};

void on_done(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<Pending>> held(static_cast<std::shared_ptr<Pending>*>(data));
  Pending& p = **held;
  p.finish(result);
  p.done = true;
  if (p.after_wait) p.after_wait();
}

// Owns a GSource attached to a context; destroyed with it.
class Timer {
 public:
  Timer(GMainContext* context, Clock::duration after, bool* fired) : source_(nullptr) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(after).count();
    source_ = g_timeout_source_new(static_cast<guint>(ms > 0 ? ms : 0));
    g_source_set_callback(
        source_,
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        fired, nullptr);
    g_source_attach(source_, context);
  }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() {
    g_source_destroy(source_);
    g_source_unref(source_);
  }

 private:
  GSource* source_;
};

// The Secret Service on a thread of its own with its own GMainContext: jobs
// run there one at a time, and each libsecret call runs asynchronously on
// that context, bounded by kKeyringWait and cancelled at its end.
class SecretKeyring final : public Keyring {
 public:
  SecretKeyring() : context_(g_main_context_new()) {
    // Under the lock: a job reads thread_ only after taking it.
    std::lock_guard lock(mu_);
    thread_ = std::thread([this] { run(); });
  }
  SecretKeyring(const SecretKeyring&) = delete;
  SecretKeyring& operator=(const SecretKeyring&) = delete;
  ~SecretKeyring() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      jobs_.clear();
    }
    wake_.notify_all();
    thread_.join();  // the job in hand ends within its bound
    g_main_context_unref(context_);
  }

  Result<std::optional<std::string>> read(std::string_view service,
                                          std::string_view account) override {
    return on_own_thread<Result<std::optional<std::string>>>(
        [this, s = std::string(service), a = std::string(account)] {
          auto found = std::make_shared<Result<std::optional<std::string>>>();
          return call<Result<std::optional<std::string>>>(
              [&](Pending& p, gpointer data) {
                p.finish = [found](GAsyncResult* r) {
                  ErrorSlot err;
                  SecretText text;
                  text.value = secret_password_lookup_finish(r, &err.error);
                  if (err.error != nullptr)
                    *found = Err(err.text());
                  else if (text.value == nullptr)
                    *found = std::optional<std::string>();
                  else
                    *found = std::optional<std::string>(text.value);
                };
                secret_password_lookup(schema(), p.cancellable, on_done, data, "service", s.c_str(),
                                       "account", a.c_str(), nullptr);
              },
              [found] { return *found; });
        });
  }

  Status write(std::string_view service, std::string_view account,
               std::string_view value) override {
    return on_own_thread<Status>(
        [this, s = std::string(service), a = std::string(account), v = std::string(value)] {
          auto stored = std::make_shared<Status>();
          const std::string label = s + " (" + a + ")";
          return call<Status>(
              [&](Pending& p, gpointer data) {
                p.finish = [stored](GAsyncResult* r) {
                  ErrorSlot err;
                  if (!secret_password_store_finish(r, &err.error))
                    *stored = Err(err.error != nullptr ? err.text() : "the item was not stored");
                };
                // Stores under the same attributes replace the earlier item's value.
                secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(),
                                      p.cancellable, on_done, data, "service", s.c_str(), "account",
                                      a.c_str(), nullptr);
              },
              [stored] { return *stored; });
        });
  }

  Status remove(std::string_view service, std::string_view account) override {
    return on_own_thread<Status>([this, s = std::string(service), a = std::string(account)] {
      auto removed = std::make_shared<Status>();
      return call<Status>(
          [&](Pending& p, gpointer data) {
            p.finish = [removed](GAsyncResult* r) {
              ErrorSlot err;
              // False without an error: there was no such item, which is fine.
              secret_password_clear_finish(r, &err.error);
              if (err.error != nullptr) *removed = Err(err.text());
            };
            secret_password_clear(schema(), p.cancellable, on_done, data, "service", s.c_str(),
                                  "account", a.c_str(), nullptr);
          },
          [removed] { return *removed; });
    });
  }

  void post(std::function<void()> job) override {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    g_main_context_push_thread_default(context_);
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) break;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
    settle_calls_still_out();
    g_main_context_pop_thread_default(context_);
  }

  // Runs `work` here on the keyring's thread, or as a job from any other
  // thread, waiting for it at most kKeyringWait past its turn's bound.
  template <typename T>
  T on_own_thread(std::function<T()> work) {
    if (std::this_thread::get_id() == thread_.get_id()) return work();
    struct Slot {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<T> value;
      bool abandoned = false;
    };
    auto slot = std::make_shared<Slot>();
    post([slot, work = std::move(work)] {
      {
        std::lock_guard lock(slot->mu);
        if (slot->abandoned) return;  // its caller has its answer already
      }
      T value = work();
      std::lock_guard lock(slot->mu);
      slot->value = std::move(value);
      slot->cv.notify_all();
    });
    std::unique_lock lock(slot->mu);
    if (!slot->cv.wait_for(lock, kKeyringWait + kCancelGrace,
                           [&] { return slot->value.has_value(); })) {
      slot->abandoned = true;
      return Err(std::string(kKeyringNoAnswer));
    }
    return std::move(*slot->value);
  }

  // On the keyring's thread: starts the call, runs the context until it
  // completes or kKeyringWait has passed, then cancels it.
  template <typename T>
  T call(const std::function<void(Pending&, gpointer)>& start, const std::function<T()>& outcome) {
    while (g_main_context_iteration(context_, FALSE)) {
    }  // what calls still out have completed meanwhile
    if (still_out_ > 0 || Clock::now() < quiet_until_) return Err(std::string(kKeyringNoAnswer));

    std::erase_if(out_, [](const auto& p) { return p->done; });
    auto pending = std::make_shared<Pending>();
    start(*pending, new std::shared_ptr<Pending>(pending));
    bool expired = false;
    {
      Timer deadline(context_, kKeyringWait, &expired);
      while (!pending->done && !expired) g_main_context_iteration(context_, TRUE);
    }
    if (pending->done) return outcome();

    g_cancellable_cancel(pending->cancellable);
    bool graced = false;
    {
      Timer grace(context_, kCancelGrace, &graced);
      while (!pending->done && !graced) g_main_context_iteration(context_, TRUE);
    }
    if (!pending->done) {
      ++still_out_;
      pending->after_wait = [this] { --still_out_; };
      out_.push_back(pending);
    }
    quiet_until_ = Clock::now() + kKeyringWait;
    return Err(std::string(kKeyringNoAnswer));
  }

  // At the end: calls that never completed get one more grace to do so.
  void settle_calls_still_out() {
    bool graced = false;
    Timer grace(context_, kCancelGrace, &graced);
    while (still_out_ > 0 && !graced) g_main_context_iteration(context_, TRUE);
    for (auto& p : out_) p->after_wait = nullptr;
  }

  GMainContext* context_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  // Keyring's thread only.
  int still_out_ = 0;
  Clock::time_point quiet_until_{};
  std::vector<std::shared_ptr<Pending>> out_;
};

}  // namespace

std::shared_ptr<Keyring> make_keyring() { return std::make_shared<SecretKeyring>(); }

}  // namespace tavrin::platform::secret
