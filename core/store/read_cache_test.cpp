#include "core/store/read_cache.h"

#include <gtest/gtest.h>

#include "core/platform/testing/fakes.h"

namespace kivora {
namespace {

using testing::CaptureLog;
using testing::FakeClock;
using testing::FakeTimers;

struct CacheFixture : ::testing::Test {
  FakeClock clock;
  FakeTimers timers{clock};
  CaptureLog log;
  ReadCache cache{clock, timers, log};

  // A read that counts its runs and answers from `answers` in turn (the last
  // one repeats).
  int runs = 0;
  std::vector<Result<Json>> answers{Json(1)};
  std::function<Result<Json>()> fetch() {
    return [this]() -> Result<Json> {
      const size_t i = std::min<size_t>(runs, answers.size() - 1);
      ++runs;
      return answers[i];
    };
  }
};

TEST_F(CacheFixture, AnswersFromCacheForThirtySecondsThenReadsAgain) {
  const Json key = {"billiard_tables", "biz"};
  answers = {Json(1), Json(2)};
  ASSERT_NE(cache.read<Json>(key, fetch()), nullptr);
  EXPECT_EQ(*cache.read<Json>(key, fetch()), 1);
  clock.advance(29'999);
  EXPECT_EQ(*cache.read<Json>(key, fetch()), 1);
  EXPECT_EQ(runs, 1);
  clock.advance(1);
  EXPECT_EQ(*cache.read<Json>(key, fetch()), 2);
  EXPECT_EQ(runs, 2);
  // A forced re-read ignores the age.
  EXPECT_EQ(*cache.reload<Json>(key, fetch()), 2);
  EXPECT_EQ(runs, 3);
}

TEST_F(CacheFixture, FailedReadKeepsTheLastValueAndIsRetriedOnceASecondLater) {
  const Json key = {"billiard_reservations", "biz"};
  answers = {Json("first"), fail("disk I/O error"), fail("disk I/O error"), Json("second")};
  int notified = 0;
  cache.subscribe([&] { ++notified; });
  cache.read<Json>(key, fetch());
  clock.advance(30'000);
  const Json* v = cache.read<Json>(key, fetch());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, "first");
  EXPECT_EQ(cache.error(key), "disk I/O error");
  EXPECT_TRUE(log.contains("disk I/O error"));
  // Further reads while the retry waits do not hit the database again.
  cache.read<Json>(key, fetch());
  EXPECT_EQ(runs, 2);
  timers.advance(999);
  EXPECT_EQ(runs, 2);
  timers.advance(1);
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(notified, 1);
  // The retry failed too: no third attempt on its own.
  timers.advance(10'000);
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(*cache.peek<Json>(key), "first");
  // The next read tries again and recovers.
  EXPECT_EQ(*cache.read<Json>(key, fetch()), "second");
  EXPECT_FALSE(cache.error(key));
}

TEST_F(CacheFixture, NeverLoadedReadAnswersNothingUntilTheRetrySucceeds) {
  const Json key = {"billiard_tariffs", "biz"};
  answers = {fail("no such table: billiard_tariffs"), Json::array({"t"})};
  EXPECT_EQ(cache.read<Json>(key, fetch()), nullptr);
  timers.advance(1000);
  ASSERT_NE(cache.peek<Json>(key), nullptr);
  EXPECT_EQ(*cache.peek<Json>(key), Json::array({"t"}));
}

TEST_F(CacheFixture, InvalidationMatchesWholeKeyElementsFromTheStart) {
  int notified = 0;
  cache.subscribe([&] { ++notified; });
  const Json tables = {"billiard_tables", "a"}, other = {"billiard_tables", "b"},
             revenue = {"billiard_table_revenue", "a", 30}, daily = {"billiard_daily_revenue", "a", 7};
  for (const Json& k : {tables, other, revenue, daily}) cache.read<Json>(k, fetch());
  EXPECT_EQ(runs, 4);

  cache.invalidateTable("billiard_tables");
  EXPECT_EQ(notified, 1);
  EXPECT_FALSE(cache.isFresh(tables));
  EXPECT_FALSE(cache.isFresh(other));
  EXPECT_TRUE(cache.isFresh(revenue));  // not a prefix match on text

  // A screen told of the invalidation reads only what was marked.
  cache.readIfMarked<Json>(revenue, fetch());
  EXPECT_EQ(runs, 4);
  cache.readIfMarked<Json>(tables, fetch());
  EXPECT_EQ(runs, 5);
  cache.readIfMarked<Json>(tables, fetch());
  EXPECT_EQ(runs, 5);
  cache.invalidate(Json{"billiard_daily_revenue", "a", 30});
  EXPECT_TRUE(cache.isFresh(daily));
  cache.invalidateTable("billiard_nothing");
  EXPECT_EQ(notified, 1);  // nothing matched, nobody told

  cache.invalidateAll();
  for (const Json& k : {tables, other, revenue, daily}) EXPECT_FALSE(cache.isFresh(k));
  EXPECT_EQ(notified, 2);
}

}  // namespace
}  // namespace kivora
