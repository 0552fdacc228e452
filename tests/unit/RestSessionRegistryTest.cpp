// Session expiry on a fake clock: the exact window, and that the registry
// does not grow however many sessions are made.

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "platform/Clock.h"
#include "platform/testing/FakeClock.h"
#include "web/RestSessionRegistry.h"

namespace callerid {
namespace {

TEST(RestSessionRegistryTest, IdleSessionEndsAtTheSecondCheckAfterItsLastUse) {
  // Checks run every 1500 ms from creation; a check that finds the session
  // idle for more than 1500 ms ends it.
  struct Case {
    int64_t touchAt;  // ms after creation; -1 for never
    int64_t lastLiveAt;
  };
  // clang-format off
  const Case cases[] = {
      {-1, 2999},    // checks at 1500 (idle 1500, kept) and 3000 (idle 3000, ended)
      {1, 2999},     // idle 1499 at the first check, 2999 at the second
      {1400, 2999},  // idle only 1599 when the second check ends it
      {1500, 4499},  // used at the very check: ends at the second check after it
      {1501, 4499},
      {2999, 4499},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE("touch at " + std::to_string(c.touchAt));
    platform::FakeClock clock;
    RestSessionRegistry sessions(clock, 1500);
    const int64_t start = clock.monotonicMs();
    const std::string id = sessions.create();
    if (c.touchAt >= 0) {
      clock.advanceMs(c.touchAt);
      ASSERT_EQ(sessions.touch(id), 1500);
    }
    clock.advanceMs(start + c.lastLiveAt - clock.monotonicMs());
    EXPECT_TRUE(sessions.expiresInMs(id).has_value());
    clock.advanceMs(1);
    EXPECT_FALSE(sessions.expiresInMs(id).has_value());
    EXPECT_FALSE(sessions.touch(id).has_value());
  }
}

TEST(RestSessionRegistryTest, ExpiresInCountsDownFromTheLastUse) {
  platform::FakeClock clock;
  RestSessionRegistry sessions(clock, 1500);
  const std::string id = sessions.create();
  EXPECT_EQ(sessions.expiresInMs(id), 1500);
  clock.advanceMs(600);
  EXPECT_EQ(sessions.expiresInMs(id), 900);
  clock.advanceMs(1400);
  EXPECT_EQ(sessions.expiresInMs(id), 0);  // idle beyond the duration, not yet checked
  EXPECT_TRUE(sessions.close(id));
  EXPECT_FALSE(sessions.close(id));
  EXPECT_FALSE(sessions.touch(id).has_value());
}

TEST(RestSessionRegistryTest, IdsHaveTheirFormAndAreUnique) {
  platform::FakeClock clock;
  RestSessionRegistry sessions(clock, 1500);
  static const std::regex form(R"((0|[1-9]\d{0,5})\.(0|[1-9]\d{0,5})\.(0|[1-9]\d{0,5}))");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id = sessions.create();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

TEST(RestSessionRegistryTest, OnlyTheExactIdTextNamesASession) {
  platform::FakeClock clock;
  RestSessionRegistry sessions(clock, 1500);
  std::string id = sessions.create();
  for (const std::string& other :
       {"0" + id, "+" + id, " " + id, id + " ", id + ".0", id + "x", std::string("1.2"),
        std::string(""), std::string("1000000.0.0"), std::string("..")}) {
    EXPECT_FALSE(sessions.touch(other).has_value()) << other;
    EXPECT_FALSE(sessions.close(other)) << other;
  }
  EXPECT_TRUE(sessions.touch(id).has_value());
}

TEST(RestSessionRegistryTest, RegistryHoldsOnlyRecentSessionsUnderAnyLoad) {
  // A monitor page makes a new session with every request: at 20 requests
  // per second for a minute the registry must stay at a few seconds' worth.
  platform::FakeClock clock;
  RestSessionRegistry sessions(clock, 1500);
  size_t largest = 0;
  for (int i = 0; i < 1200; ++i) {
    sessions.create();
    largest = std::max(largest, sessions.size());
    clock.advanceMs(50);
  }
  EXPECT_LE(largest, 3000u / 50u + 1500u / 50u + 1u);
  // Thousands at once are swept too, by the next call after they end.
  for (int i = 0; i < 5000; ++i) sessions.create();
  clock.advanceMs(3000);
  sessions.create();
  EXPECT_EQ(sessions.size(), 1u);
}

}  // namespace
}  // namespace callerid
