/*
 * Checks SyncLane::nextGroup on its own: which positions form the next group for mixes of small,
 * large and passed-over large requests, and how kMaxGroup and kMaxGroupBytes cut a group while its
 * first request always goes.
 */
#include "server/sync_lane.h"

#include <gtest/gtest.h>

namespace kivora::cloud {
namespace {

using W = SyncLane::Waiting;

TEST(SyncLaneGroups, SmallRequestsGoFirstAndALargePushNextAlone) {
  const W small{false, 1024}, large{true, 0}, largePassed{true, 0, true};
  struct Case {
    const char* name;
    std::vector<W> waiting;
    std::vector<size_t> group;
  };
  const Case cases[] = {
      {"all small, in order", {small, small, small}, {0, 1, 2}},
      {"the small ones beside a new large one go first", {large, small, small}, {1, 2}},
      {"a large one passed over once goes next", {largePassed, small, large, small}, {0}},
      {"a large one alone goes", {large, large}, {0}},
      {"never more than one large one in a group", {largePassed, largePassed, small}, {0}},
  };
  for (const auto& c : cases) EXPECT_EQ(SyncLane::nextGroup(c.waiting), c.group) << c.name;
}

TEST(SyncLaneGroups, AGroupIsBoundedInRequestsAndBytesButTheFirstAlwaysGoes) {
  std::vector<W> many(SyncLane::kMaxGroup + 3, W{false, 10});
  EXPECT_EQ(SyncLane::nextGroup(many).size(), SyncLane::kMaxGroup);

  const size_t half = SyncLane::kMaxGroupBytes / 2 + 1;
  // Two bodies of half the limit plus one byte exceed kMaxGroupBytes together, so only the first
  // goes.
  EXPECT_EQ(SyncLane::nextGroup({W{false, half}, W{false, half}}), std::vector<size_t>{0});
  EXPECT_EQ(SyncLane::nextGroup({W{false, 3 * SyncLane::kMaxGroupBytes}}), std::vector<size_t>{0});
}

}  // namespace
}  // namespace kivora::cloud
