// The hall's waitlist: parties waiting for a table, in the order they came.
//
// A party is "waiting" until it is seated (play starts on a table for it, in
// one unit of work with the record of how long it waited) or leaves. The
// list is one synced record per party (`billiard_waitlist`), so every device
// of the hall shows the same queue.
//
// Fitting: a table takes a party when it says nothing of its capacity or
// takes at least the party's players. The rest is worked out here from the
// records alone, on the caller's clock:
//
// - the estimated wait of each party (estimateWaits): when the tables it fits
//   will be free, from play's scheduled ends and the bookings that follow;
//   play without an end (unlimited, or paused) gives no figure, so a party
//   whose only tables are such reads "unknown" rather than a guess;
// - which free table to offer to which party (seatOffers): each free table,
//   in floor order, to the first waiting party that fits it.
//
// Example: tables T1 (fixed play ending in 20 min) and T2 (unlimited play);
// Aida's party of 3 waits first, Ben's party of 2 second. Aida is estimated
// at 20 minutes (T1); Ben at unknown (T1 goes to Aida first, T2 has no end).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/context.h"
#include "core/domain/floor_time.h"
#include "core/domain/records.h"
#include "core/domain/sessions.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kivora::domain {

inline constexpr const char* kWaitlistEntity = "billiard_waitlist";
inline constexpr const char* kWaitlistWaiting = "waiting";
inline constexpr const char* kWaitlistSeated = "seated";
inline constexpr const char* kWaitlistLeft = "left";

// Players a party may number, as the form accepts it.
inline constexpr int64_t kMaxPartySize = 40;
// A table freeing this close before a booking of it is not free for a
// waiting party: it would have to leave again before it had played.
inline constexpr int64_t kSeatingMinutes = 60;

// Refusals.
inline constexpr const char* kPartyNameRequired = "Enter the party's name";
inline constexpr const char* kPartySizeInvalid = "Enter the party's players as a whole number from 1 to 40";
inline constexpr const char* kPartyNotWaiting = "This party is no longer waiting";
inline constexpr const char* kPartyDoesNotFit = "This table takes fewer players than the party has";

struct WaitlistEntry {
  std::string id;
  std::string businessId;
  std::string partyName;
  int64_t partySize = 1;
  OptText phone;
  OptText note;
  std::string status = kWaitlistWaiting;
  std::string joinedAt;
  OptText seatedAt;
  OptText leftAt;
  OptText tableId;                     // where it was seated
  OptText sessionId;                   // the play seating started
  std::optional<int64_t> waitMinutes;  // whole minutes from joining to seating
  std::string createdAt;
  std::string updatedAt;

  Json toJson() const;
  static WaitlistEntry fromRow(const Row& row);
};

struct WaitlistRequest {
  std::string businessId;
  std::string partyName;  // trimmed, required
  int64_t partySize = 1;  // 1..kMaxPartySize
  OptText phone;          // trimmed; empty = none
  OptText note;
};

// --- pure

// The table takes the party: its capacity is not said, or is at least the party's size.
bool tableFits(const BilliardTable& table, int64_t partySize);

// A party's estimated wait: whole minutes (rounded up) until the table it is
// expected to get is free, and that table; none when no table it fits has a
// known end.
struct WaitEstimate {
  std::optional<int64_t> minutes;
  std::optional<std::string> tableId;
};

// The estimates of `waiting` (in queue order) over the floor's `tables` (in
// floor order, with their running play) and the `upcoming` bookings.
// A table without play is free now; fixed-time play frees it at its
// scheduled end (now, once passed); unlimited or paused play has no end and
// gives no figure. A booking of the table that starts before the table has
// been free for kSeatingMinutes holds it until the booking ends. Each party
// in turn takes the fitting table that frees first, which the parties after
// it then cannot count on.
std::vector<WaitEstimate> estimateWaits(const std::vector<WaitlistEntry>& waiting,
                                        const std::vector<BilliardTable>& tables,
                                        const std::vector<BilliardReservation>& upcoming, int64_t nowMillis,
                                        const FloorTimeSettings& settings);

// A free table offered to a waiting party.
struct SeatOffer {
  std::string entryId;
  std::string tableId;
};

// Each free table (idle, no play, not held for a booking), in floor order,
// offered to the first waiting party in queue order that fits it and has no
// offer yet. A table whose play ends, or whose booking is cancelled or not
// arrived, becomes free and is offered so.
std::vector<SeatOffer> seatOffers(const std::vector<WaitlistEntry>& waiting, const std::vector<BilliardTable>& tables,
                                  const std::vector<BilliardReservation>& upcoming, int64_t nowMillis,
                                  const FloorTimeSettings& settings);

// The party's players as typed: a whole number 1..kMaxPartySize, else kPartySizeInvalid.
Result<int64_t> readPartySize(const std::string& text);

// Whole minutes from `joinedAt` to `nowMillis`, rounded down (0 when unreadable or ahead).
int64_t minutesWaited(const std::string& joinedAt, int64_t nowMillis);

// --- reads and writes

// The waiting parties of the hall, in the order they joined.
Result<std::vector<WaitlistEntry>> listWaitlist(const DomainContext& ctx, const std::string& businessId);

// Puts a party at the end of the list. Yields its id.
Result<std::string> addToWaitlist(const DomainContext& ctx, const WaitlistRequest& request);

// The party leaves the list without a table (kept as "left"). Refused when it
// is no longer waiting.
Status leaveWaitlist(const DomainContext& ctx, const std::string& entryId);

// Seats the waiting party: starts play as `start` asks (startSession) and
// records the seating with the minutes waited, in one unit of work. Refused
// when the party is no longer waiting or the table takes fewer players.
// Yields the session id; the caller switches the light.
Result<std::string> seatParty(const DomainContext& ctx, const std::string& entryId, const StartSessionRequest& start);

}  // namespace kivora::domain
