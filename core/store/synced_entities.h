// The tables a hall's devices share through the service: the one list the
// device (its wipe, its sync applicator) and kivora-cloud (what it accepts and
// checks) both read.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

namespace kivora {

// Parents before children: the order in which rows can be created.
inline constexpr std::array<std::string_view, 8> kSyncedEntitiesParentsFirst{
    "billiard_tables",      "billiard_tariffs",    "billiard_sessions",      "billiard_reservations",
    "finance_transactions", "billiard_rate_rules", "billiard_hall_settings", "billiard_waitlist"};

// Children before parents: the order in which rows can be deleted, so no row
// is removed before the rows pointing at it.
inline constexpr auto kSyncedEntitiesChildrenFirst = [] {
  auto out = kSyncedEntitiesParentsFirst;
  for (std::size_t i = 0; i < out.size() / 2; ++i) std::swap(out[i], out[out.size() - 1 - i]);
  return out;
}();

}  // namespace kivora
