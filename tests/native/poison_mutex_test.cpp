/*
 * Checks a mutex that refuses further use once a holder has left its critical section by an
 * exception, as the value may be half changed. Locking then returns an error with the mutex's
 * name, and lock_or_die ends the process.
 */
#include "base/poison_mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "state/app_state.h"

namespace tavrin {
namespace {

TEST(PoisonMutex, HolderDyingByExceptionPoisonsTheLock) {
  PoisonMutex<int> m("recorder", 1);
  {
    // The block releases the guard normally, which must not poison. The first star unwraps the
    // lock result, the second reaches the value.
    auto g = m.lock();
    ASSERT_TRUE(g);
    **g = 2;
  }
  EXPECT_FALSE(m.poisoned());

  std::thread t([&] {
    // Caught inside the thread, since an exception leaving a thread function terminates the
    // program.
    try {
      auto g = m.lock();
      **g = 3;
      throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
  });
  t.join();

  auto again = m.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "poisoned lock: recorder");
  EXPECT_TRUE(m.poisoned());
}

TEST(PoisonMutex, ExceptionThrownOutsideTheCriticalSectionDoesNotPoison) {
  PoisonMutex<int> m("hotkey", 0);
  try {
    { auto g = m.lock(); }
    throw std::runtime_error("after release");
  } catch (const std::runtime_error&) {
  }
  // A guard taken while another exception is already in flight is not
  // blamed for it.
  try {
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
    auto g = m.lock();
    ASSERT_TRUE(g);
  }
  EXPECT_TRUE(m.lock());
}

TEST(PoisonMutexDeathTest, MainThreadUseOfPoisonedLockIsFatalWithStatus101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        PoisonMutex<int> m("targets", 0);
        try {
          auto g = m.lock();
          throw std::runtime_error("x");
        } catch (const std::runtime_error&) {
        }
        auto g = lock_or_die(m);
        *g = 1;
      },
      ::testing::ExitedWithCode(101), "poisoned lock: targets");
}

}  // namespace
}  // namespace tavrin
