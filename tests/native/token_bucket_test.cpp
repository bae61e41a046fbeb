#include "base/token_bucket.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tavrin {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

int takes(TokenBucket& b, TokenBucket::Clock::time_point at, int tries) {
  int n = 0;
  for (int i = 0; i < tries; ++i) n += b.take(at) ? 1 : 0;
  return n;
}

TEST(TokenBucket, ABurstThenTheRateAndNoMoreThanABurstAfterAnyPause) {
  TokenBucket b(5, 5);
  const auto t0 = TokenBucket::Clock::now();
  EXPECT_EQ(takes(b, t0, 3000), 5);
  EXPECT_EQ(takes(b, t0 + milliseconds(190), 10), 0);  // not yet a whole token
  EXPECT_EQ(takes(b, t0 + milliseconds(250), 10), 1);
  EXPECT_EQ(takes(b, t0 + milliseconds(1400), 10), 5);
  // A long pause fills the bucket, never beyond the burst.
  EXPECT_EQ(takes(b, t0 + hours(1), 3000), 5);
  // A reading earlier than the last adds nothing.
  EXPECT_EQ(takes(b, t0 + milliseconds(500), 10), 0);
}

}  // namespace
}  // namespace tavrin
