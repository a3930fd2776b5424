// The floor's timekeeping: bookings hold their tables and prepaid play ends
// on time. The rules here say what falls due at an instant (pure, from the
// records and the hall's settings) and make the few writes that follow.
//
// Every write is decided from the records alone and writes the same values
// on whichever device makes it: a booking not arrived becomes "no_show", its
// held table "idle", and play whose light went off at its end keeps that end
// in `light_off_at`. Two devices of one hall that both decide, or one device
// that catches up after a restart, therefore write nothing twice: a write
// that finds its value already stored changes nothing and queues nothing.
// What is only said to the operator (the reminder, the warning before the
// end) is kept per device by the caller.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/context.h"
#include "core/domain/records.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kivora::domain {

// A booking not arrived after its grace period.
inline constexpr const char* kReservationNoShow = "no_show";

// The hall's timekeeping settings (part of its synced settings record). The
// defaults keep play and bookings as they were before: prepaid play's light
// stays on at its end.
struct FloorTimeSettings {
  int bookingShowMinutes = 120;  // an idle card shows its next booking this far ahead
  int holdMinutes = 30;          // a start this close to a booking asks first
  int noShowGraceMinutes = 15;   // a booked party this late has not come
  bool prepaidLightOff = false;  // fixed-time play's light goes off at its end
  int warningMinutes = 5;        // the warning before that end (0: none)
  bool operator==(const FloorTimeSettings&) const = default;
};

// The ranges a form accepts (minutes, inclusive).
inline constexpr int kMaxBookingShowMinutes = 24 * 60;
inline constexpr int kMaxHoldMinutes = 4 * 60;
inline constexpr int kMaxNoShowGraceMinutes = 4 * 60;
inline constexpr int kMaxWarningMinutes = 60;

// The form as the page sends it, every member optional (absent = keep
// `current`): bookingShowMinutes, holdMinutes, noShowGraceMinutes,
// warningMinutes (whole numbers in their ranges; grace at least 1),
// prepaidLightOff (boolean). Refusals go into `errors` under the member's
// name as dictionary keys.
FloorTimeSettings readFloorTimeForm(const Json& form, const FloorTimeSettings& current,
                                    std::map<std::string, std::string>& errors);
// The members above.
Json floorTimeSettingsJson(const FloorTimeSettings& settings);

// --- bookings (pure)

// Pending or confirmed: the party may still come.
bool bookingActive(const BilliardReservation& r);

// The table's first active booking that an idle card shows at `nowMillis`:
// starting within the show window, or started and still within its grace.
std::optional<BilliardReservation> bookingShownOnCard(const std::vector<BilliardReservation>& upcoming,
                                                      const std::string& tableId, int64_t nowMillis,
                                                      const FloorTimeSettings& settings);

// The table's active booking that holds it at `nowMillis`: one starting
// within the hold window, or started and still within its grace. A start of
// play there asks first.
std::optional<BilliardReservation> bookingHoldingTable(const std::vector<BilliardReservation>& upcoming,
                                                       const std::string& tableId, int64_t nowMillis,
                                                       const FloorTimeSettings& settings);

// Whole minutes from `nowMillis` to the booking's start, rounded down; 0
// once it has started (or when its start cannot be read).
int64_t minutesUntilBooking(const BilliardReservation& r, int64_t nowMillis);

// An active booking whose time has come: the reminder, and its table held.
bool bookingReminderDue(const BilliardReservation& r, int64_t nowMillis);
// An active booking whose grace has run out: a no-show.
bool bookingNoShowDue(const BilliardReservation& r, int64_t nowMillis, const FloorTimeSettings& settings);

// --- prepaid play (pure)

// Running play with a scheduled end whose light the hall switches off: the
// end has come, the clock is not paused, and the light did not already go
// off at this end.
bool playLightOffDue(const BilliardSession& s, int64_t nowMillis, const FloorTimeSettings& settings);
// The same play within its warning minutes before the end.
bool playWarningDue(const BilliardSession& s, int64_t nowMillis, const FloorTimeSettings& settings);

// A light the warning may blink (off, then on again kBlinkMillis later): a
// driver whose board answers every switch (an HTTP relay, a Modbus TCP
// controller), so a lost "on" is known at once and the table is never left
// dark without the operator hearing of it. MQTT publishes without an answer,
// the Tuya cloud is slow and counts its calls, a serial board answers nothing.
inline constexpr int64_t kBlinkMillis = 1000;
bool lightBlinks(const BilliardTable& table);

// --- the writes (idempotent, see above)

// The booking's table shows Reserved: an idle table with no running play
// becomes "reserved". Yields whether anything was written.
Result<bool> holdTableForBooking(const DomainContext& ctx, const BilliardReservation& r);

// The booking becomes a no-show (kept in its history) and frees its table
// when it was held and no other booking of it has started and is still
// awaited. Only an active booking changes. Yields whether anything was written.
Result<bool> markBookingNoShow(const DomainContext& ctx, const std::string& reservationId, int64_t nowMillis,
                               const FloorTimeSettings& settings);

// Keeps `scheduledEnd` as the end the play's light went off at, while the
// play runs with that end. Yields whether it was written (false: ended,
// moved, or already kept here or on another device); only then is the light
// to be switched.
Result<bool> markPlayLightOff(const DomainContext& ctx, const std::string& sessionId, const std::string& scheduledEnd);

// The hall's active bookings whose time has come by `nowMillis`, with their
// table's name, by start. Bookings that started more than a day ago are left
// as they are: a device that was off that long does not settle old days.
Result<std::vector<BilliardReservation>> listBookingsDue(const DomainContext& ctx, const std::string& businessId,
                                                         int64_t nowMillis);

// Running play with a scheduled end, oldest start first.
Result<std::vector<BilliardSession>> listTimedPlay(const DomainContext& ctx, const std::string& businessId);

}  // namespace kivora::domain
