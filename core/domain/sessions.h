// Play sessions: start, extend, move, end with payment, and the two billing
// rules (the amount offered at the end and the running estimate).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/context.h"
#include "core/domain/pricing.h"
#include "core/domain/records.h"
#include "core/util/result.h"

namespace kivora::domain {

// Payment method codes in the order the end dialog offers them; cash first.
inline constexpr std::array<const char*, 3> kPaymentMethods = {"cash", "card", "account"};

// Errors of operations that find the floor out of date (another device moved on).
inline constexpr const char* kSessionNotFound = "Session not found";
inline constexpr const char* kSessionNotRunning = "This session has already ended";
inline constexpr const char* kSessionMovedAway = "This session is no longer on this table";
inline constexpr const char* kTableBusy = "This table already has a running session";
inline constexpr const char* kTargetNotFree = "The target table is no longer free";

// --- billing rules (pure)

// Whole minutes since `startedAtMillis`: (now - start) / 60000, rounded down.
int64_t elapsedMinutes(int64_t startedAtMillis, int64_t nowMillis);
// The same from the stored ISO text; nullopt when it cannot be read.
std::optional<int64_t> elapsedMinutes(const std::string& startedAt, int64_t nowMillis);

// ceiling(minutes / duration * price), in that order, in double precision.
double proportionalPrice(int64_t minutes, int64_t durationMinutes, double price);

// Amount offered when the end dialog opens, with no rate rules and the
// default settings: unlimited on a basis of positive duration -> proportional
// to the elapsed minutes (0 in the first minute); fixed time -> its price;
// else none. The basis is the session's own (sessionBasis). `nowMillis` is
// an instant on the clock of play (playClockMillis): pauses are not read.
std::optional<double> offeredAmount(const BilliardSession& session, const std::vector<BilliardTariff>& tariffs,
                                    int64_t nowMillis);

// Running estimate under a playing table's timer: no tariff -> none; fixed
// time -> the price; unlimited with duration <= 0 -> none; else proportional
// to at least one minute.
std::optional<double> runningEstimate(const std::string& startedAt, const std::optional<BilliardTariff>& tariff,
                                      bool isUnlimited, int64_t nowMillis);

// The price the session started with; for play stored before sessions kept
// one, its tariff's as it is now. None when neither is known.
std::optional<PriceBasis> sessionBasis(const BilliardSession& session, const std::vector<BilliardTariff>& tariffs);

// The bill of a running session at `nowMillis` (the wall clock: its pauses
// are left out of the play) on a table of `tableType`:
// the offer at the end, or with `estimate` the running estimate (at least one
// minute of unlimited play). None when the session has no price.
std::optional<PriceQuote> quoteSession(const BilliardSession& session, const std::vector<BilliardTariff>& tariffs,
                                       const std::string& tableType, const HallPricing& pricing, const HallDay* day,
                                       int64_t nowMillis, bool estimate);

// The tariff with that id in the list, if any.
std::optional<BilliardTariff> findTariff(const std::vector<BilliardTariff>& tariffs, const OptText& tariffId);

// Scheduled end of a fixed-time start confirmed at `nowMillis`.
std::string scheduledEndFor(int64_t nowMillis, int64_t durationMinutes);

// Minutes played from the stored start to `nowMillis` as the ledger records
// them: whole minutes, never below 0 (a start that lies ahead reads 0).
int64_t playedMinutes(const std::string& startedAt, int64_t nowMillis);

// --- pauses
// A pause stops the clock of play: the minutes played, the running estimate,
// the offer at the end and a fixed-time end all leave the paused time out.
// A session keeps its open pause's start (`paused_at`) and its closed pauses
// (`pauses`, a JSON array of [from, until] instants, oldest first).

struct Pause {
  std::string from;
  std::string until;
};
// The closed pauses of the stored text; an unreadable text or entry reads as none.
std::vector<Pause> readPauses(const OptText& pauses);
std::string pausesText(const std::vector<Pause>& pauses);
// Milliseconds paused up to `nowMillis`: the closed pauses and the open one
// (each counted from its start, never below 0).
int64_t pausedMillis(const OptText& pauses, const OptText& pausedAt, int64_t nowMillis);
// The session's closed pauses and its open one (until `nowMillis`); an
// unreadable entry is left out.
std::vector<PauseSpan> pauseSpans(const BilliardSession& session, int64_t nowMillis);
// The instant on the clock of play: `nowMillis` less everything paused. The
// billing rules read the session at this instant.
int64_t playClockMillis(const BilliardSession& session, int64_t nowMillis);

// "Billiard — {tableName} — {durationMinutes} min"
std::string incomeDescription(const std::string& tableName, int64_t durationMinutes);

// --- operations

struct StartSessionRequest {
  std::string businessId;
  std::string tableId;
  OptText tariffId;  // required for fixed time; for unlimited play the tariff of the estimate
  bool isUnlimited = false;
  OptText note;  // trimmed; empty = none
  // An instant play must end by (a booking of the table that follows): the
  // scheduled end is the earlier of it and the tariff's end.
  OptText endBy;
};

// Refusals of a start.
inline constexpr const char* kFixedNeedsTariff = "A fixed-time session needs a tariff";
inline constexpr const char* kTariffNotFound = "Tariff not found";
inline constexpr const char* kEndByPassed = "The booking this play was to end before has already begun";

// Inserts the session, marks the table playing and hands both over. Yields the
// session id. A fixed-time start ends its tariff's duration after the start,
// both read from one clock reading here (never from the page's clock).
// Refused when the table already has a running session, or for fixed time
// without a known tariff of positive duration. The caller switches the light
// (switchLightForPlay) once the operation is done.
Result<std::string> startSession(const DomainContext& ctx, const StartSessionRequest& request);

// Moves the scheduled end by `minutes` from the later of now and the current
// end (from now when there is none) and makes the session fixed-time. Yields
// the new scheduled end. Refused for an ended session or minutes <= 0.
Result<std::string> extendSession(const DomainContext& ctx, const std::string& sessionId, int64_t minutes);

struct TransferRequest {
  std::string sessionId;
  std::string fromTableId;
  std::string toTableId;
};

// Moves a running session to an idle table; start, tariff, end, flag and note
// travel unchanged. Refused, before anything is written, when the session is
// no longer running or no longer on the source table, or the target is not
// idle or has a running session.
Status transferSession(const DomainContext& ctx, const TransferRequest& request);
Status transferSession(const DomainContext& ctx, const std::string& sessionId, const std::string& fromTableId,
                       const std::string& toTableId);

// --- discount at the end

enum class DiscountKind { None, Amount, Percent };
struct DiscountRequest {
  DiscountKind kind = DiscountKind::None;
  double value = 0;  // money, or a percentage
  OptText reason;    // trimmed; required with a discount
};
struct DiscountResult {
  double discount = 0;  // money taken off
  double charged = 0;   // what the customer pays
};
inline constexpr const char* kDiscountInvalid = "Enter a discount above zero and below the amount";
inline constexpr const char* kDiscountNeedsReason = "Enter the reason for the discount";
// The discount taken off `amount`: a percentage (above 0, below 100) or an
// amount (above 0, below `amount`), in the currency's minor units (`factor`)
// rounded half up, so the customer pays amount less discount exactly. None
// charges the amount. A discount that leaves nothing to pay is refused: play
// given for free is voided with its reason instead.
Result<DiscountResult> applyDiscount(double amount, const DiscountRequest& discount, int64_t factor);

struct EndSessionPayment {
  std::string businessId;
  std::string tableName;
  double amount = 0;  // before any discount
  DiscountRequest discount;
  std::optional<double> offeredAmount;  // the offer the dialog showed, kept beside the amount
  // The bill the dialog showed (its total is the offer); none = the end
  // prices the play at its own clock reading.
  std::optional<PriceQuote> quote;
  std::string paymentMethod = "cash";
  OptText note;  // added after the note written at the start; none keeps that one
};

// The note a session keeps when it ends: the start's note, then the end's
// after kNoteSeparator, so nothing the operator wrote is lost. Either alone
// is kept as it is; an end note equal to the start's is not written twice.
inline constexpr const char* kNoteSeparator = " \u2014 ";
OptText combinedNote(const OptText& startNote, const OptText& endNote);

// Writes the income record, closes the session, frees the table and hands the
// rows over. The duration is the minutes from the stored start to this
// operation's clock reading (playedMinutes) less the time paused; an open
// pause closes with the end. A discount is taken off the amount (the income
// is what is paid) and kept with its reason; the offer is kept beside it.
// The bill in lines (bill.h) is kept with the session. Refused before anything is written
// when the session is missing, already ended or on another table; an amount
// of 0 or less is refused by the ledger and leaves the session running.
Status endSession(const DomainContext& ctx, const std::string& sessionId, const std::string& tableId,
                  const EndSessionPayment& payment);

// Closes play without payment: no income, no amount; the session is kept in
// history marked voided with the reason (trimmed, required), and the table is
// freed. Refused like endSession, and for an empty reason, before anything is
// written. The caller switches the light off.
inline constexpr const char* kVoidPlayNeedsReason = "Enter the reason for voiding this play";
Status voidSession(const DomainContext& ctx, const std::string& sessionId, const std::string& tableId,
                   const std::string& reason);

// Stops the clock of a running session (`paused_at` = now). Refused like
// endSession, and when it is already paused.
inline constexpr const char* kSessionPaused = "This session is already paused";
inline constexpr const char* kSessionNotPaused = "This session is not paused";
Status pauseSession(const DomainContext& ctx, const std::string& sessionId, const std::string& tableId);
// Starts the clock again: the pause joins `pauses` and a fixed-time end moves
// later by its length. Refused like endSession, and when it is not paused.
Status resumeSession(const DomainContext& ctx, const std::string& sessionId, const std::string& tableId);

// Whether the table has a session that has not ended.
Result<bool> hasRunningSession(Database& db, const std::string& tableId);
// One session by id; nullopt when missing.
Result<std::optional<BilliardSession>> getSession(const DomainContext& ctx, const std::string& sessionId);

}  // namespace kivora::domain
