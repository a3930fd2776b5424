// The bill in lines: how the amount of a play was made. When play ends the
// bill is kept with the session (`billiard_sessions.bill`, a JSON text) and
// travels with it to the other devices, so the bill a customer was shown can
// be shown again, in any language, on any device.
//
// The lines hold figures, never texts: the played segments (each from–to at
// its rate, the rule that set it), the pauses between them, the minutes of
// fixed play past its length (charged pro rata, or shown as not charged),
// the rounding and the minimum charge, the amount the operator took instead
// of the offer, and the discount. `offer` is what the lines price, `total`
// what the customer paid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/pricing.h"
#include "core/domain/records.h"

namespace kivora::domain {

enum class BillLineKind {
  Play,       // unlimited play at one rate
  Package,    // a fixed tariff's minutes
  Extra,      // fixed play past its length (extensions, overtime)
  Pause,      // the clock of play stood still
  Rounding,   // minutes added or taken off by the hall's rounding
  Minimum,    // lifted to the minimum charge
  AmountSet,  // the operator took another amount than the offer
  Discount,
};

struct BillLine {
  BillLineKind kind = BillLineKind::Play;
  std::optional<int64_t> fromMillis;  // UTC
  std::optional<int64_t> toMillis;
  int64_t minutes = 0;
  std::optional<double> ratePerHour;
  std::optional<double> amount;  // none = not charged (extra time without pro rata; a pause)
  OptText ruleName;
  std::optional<double> percent;  // a discount given as a percentage
  OptText reason;                 // a discount's

  bool operator==(const BillLine&) const = default;
};

struct Bill {
  std::vector<BillLine> lines;
  std::optional<double> offer;  // what the lines price
  std::optional<double> total;  // what was paid; none for voided play
  // Made from an older row that kept no lines: only what its columns say.
  bool derived = false;

  bool operator==(const Bill&) const = default;
};

// The lines of a quote: segments and pauses in time order, the minutes of
// fixed play left uncharged, then rounding and minimum. `fixed` names the
// segments of fixed play Package and Extra.
std::vector<BillLine> quoteLines(const PriceQuote& quote, bool fixed);

// What was taken at the end beside the offer.
struct BillSettlement {
  double amount = 0;  // before the discount
  double discount = 0;
  std::optional<double> discountPercent;
  OptText discountReason;
  double charged = 0;
};

// The bill an end keeps: the quote's lines and total (the offer), the amount
// taken when it differs from the offer, the discount, and what was charged.
// Without a quote only the settlement lines are kept.
Bill settledBill(const std::optional<PriceQuote>& quote, bool fixed, const BillSettlement& settlement);

std::string billText(const Bill& bill);
// The stored text read back; none when empty or unreadable, and a line of an
// unknown kind (a newer device's) is left out.
std::optional<Bill> readBill(const OptText& text);

// The bill of a session: its stored lines, else what its columns tell (the
// time played, the pauses, the offer, the discount, the amount), marked
// derived. None for running play.
std::optional<Bill> sessionBill(const BilliardSession& session);

}  // namespace kivora::domain
