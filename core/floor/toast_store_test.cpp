/*
 * Drives the store with fake timers and a seeded random source, so timer expiry happens only when
 * the test calls advance or runDue. The first test adds five toasts 100 ms apart and then a 6000
 * ms warning at 500 ms. It closes one toast early and checks that each remaining toast leaves
 * exactly at its own deadline. The second test checks that a zero-duration toast stays listed
 * until due timers run.
 */
#include "core/floor/toast_store.h"

#include <gtest/gtest.h>

#include "core/platform/testing/fakes.h"

namespace kivora {
namespace {

using testing::FakeClock;
using testing::FakeTimers;
using testing::SeededRandom;

// Returns the messages of the live toasts in store order, the form the expectations compare
// against.
std::vector<std::string> messages(const ToastStore& store) {
  std::vector<std::string> out;
  for (auto& t : store.toasts()) out.push_back(t.message);
  return out;
}

TEST(ToastStore, EachToastLeavesOnItsOwnTimer) {
  FakeClock clock;
  FakeTimers timers(clock);
  SeededRandom random;
  ToastStore store(timers, random);
  std::vector<std::string> events;
  store.subscribe([&](ToastStore::Change c, const Toast& t) {
    events.push_back((c == ToastStore::Change::Added ? "+" : "-") + t.message);
  });

  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(store.success("t" + std::to_string(i)));
    timers.advance(100);
  }
  const std::string warn = store.warning("expired", 6000);
  EXPECT_EQ(messages(store), (std::vector<std::string>{"t0", "t1", "t2", "t3", "t4", "expired"}));
  for (auto& id : ids) {
    EXPECT_EQ(id.size(), 9u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  }

  // Closing one early leaves the others' timers alone.
  store.remove(ids[2]);
  // An unknown id sends no event, which is why the count ends at 12: six adds and six removals.
  store.remove("no-such-id");
  timers.advance(3500 - 500);  // t0 is 3.5 s old now
  EXPECT_EQ(messages(store), (std::vector<std::string>{"t1", "t3", "t4", "expired"}));
  // Now at 3900 ms, t1 (due 3600), t3 (3800) and t4 (3900) have all left, so a timer due exactly
  // now fires.
  timers.advance(400);
  EXPECT_EQ(messages(store), (std::vector<std::string>{"expired"}));
  // Now at 6499 ms: the warning's deadline is 500 + 6000 = 6500, one millisecond away.
  timers.advance(2599);  // the warning came at 0.5 s and stays 6 s
  EXPECT_EQ(store.toasts().size(), 1u);
  timers.advance(1);
  EXPECT_TRUE(store.toasts().empty());
  EXPECT_EQ(events.size(), 12u);
  // Indices 0 to 5 are the six adds, so the first removal event is the early close of t2.
  EXPECT_EQ(events[6], "-t2");

  // An empty details field leaves the "details" key out of the JSON entirely.
  Json j = toastToJson(Toast{warn, ToastKind::Warning, "x", 6000});
  EXPECT_EQ(j, (Json{{"id", warn}, {"kind", "warning"}, {"text", "x"}, {"durationMs", 6000}}));
}

TEST(ToastStore, ZeroLifetimeToastIsGoneAtOnce) {
  FakeClock clock;
  FakeTimers timers(clock);
  SeededRandom random;
  ToastStore store(timers, random);
  store.info("", 0);
  ASSERT_EQ(store.toasts().size(), 1u);
  EXPECT_EQ(store.toasts()[0].durationMs, 0);
  timers.runDue();
  EXPECT_TRUE(store.toasts().empty());
  EXPECT_EQ(timers.pending(), 0u);
}

}  // namespace
}  // namespace kivora
