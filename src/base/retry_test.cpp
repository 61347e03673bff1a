#include "base/retry.h"

#include <gtest/gtest.h>

#include <vector>

namespace base {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(RetryWithDelayTest, StopsAtFirstSuccessAndCountsTries) {
  const struct {
    int count;
    int succeed_on;  // 1-based try that succeeds; 0 never
    bool result;
    int tries;
  } cases[] = {
      {3, 1, true, 1},
      {3, 3, true, 3},
      {3, 0, false, 3},
      {3, 4, false, 3},
      {0, 1, false, 0},
  };
  for (const auto& c : cases) {
    int tries = 0;
    EXPECT_EQ(RetryWithDelay([&] { return ++tries == c.succeed_on; }, c.count, milliseconds(0)), c.result);
    EXPECT_EQ(tries, c.tries) << c.count << " " << c.succeed_on;
  }
}

// The caller's pause waits instead of a sleep; its false (a stop) ends the tries at once.
TEST(RetryWithDelayTest, APauseThatEndsEndsTheTries) {
  int tries = 0;
  std::vector<milliseconds> pauses;
  const auto pause = [&](milliseconds delay) {
    pauses.push_back(delay);
    return pauses.size() < 2;
  };
  EXPECT_FALSE(RetryWithDelay([&] { return ++tries == 5; }, 5, milliseconds(60000), pause));
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(pauses, (std::vector<milliseconds>{milliseconds(60000), milliseconds(60000)}));
}

TEST(RetryWithDelayTest, SleepsAfterEveryFailedTryIncludingTheLast) {
  const auto failing_start = steady_clock::now();
  EXPECT_FALSE(RetryWithDelay([] { return false; }, 3, milliseconds(100)));
  EXPECT_GE(steady_clock::now() - failing_start, milliseconds(300));

  // A success ends at once: one failed try, one sleep. The pause is long enough that a second
  // sleep, not a slow machine, is what passes the upper bound.
  int tries = 0;
  const auto second_start = steady_clock::now();
  EXPECT_TRUE(RetryWithDelay([&] { return ++tries == 2; }, 3, milliseconds(1000)));
  const auto took = steady_clock::now() - second_start;
  EXPECT_GE(took, milliseconds(1000));
  EXPECT_LT(took, milliseconds(2000));
}

}  // namespace
}  // namespace base
