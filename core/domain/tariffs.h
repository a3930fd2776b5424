// Tariffs: so many minutes for so much money. List, add with defaults, the
// inline edit's reading of its fields, upsert and delete.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/context.h"
#include "core/domain/records.h"
#include "core/util/result.h"

namespace kivora::domain {

// Duration presets of the editor, in order.
inline constexpr std::array<int64_t, 8> kTariffDurationPresets = {15, 20, 30, 45, 60, 90, 120, 180};
inline constexpr double kNewTariffPrice = 500;

// Bounds of a tariff: a length of play up to a week, a price above zero and
// at most a billion (far beyond any hall's price, well inside what every
// store and the page's numbers hold exactly).
inline constexpr int64_t kMaxTariffMinutes = 10080;
inline constexpr double kMaxTariffPrice = 1e9;

// Refusals of a tariff save; nothing is written.
inline constexpr const char* kTariffNameRequired = "Enter a name for the tariff";
inline constexpr const char* kTariffMinutesInvalid = "Enter the minutes as a whole number from 1 to 10080";
inline constexpr const char* kTariffPriceInvalid = "Enter a price greater than 0 and at most 1000000000";

struct TariffInput {
  OptText id;  // none = a new tariff with a fresh id
  std::string businessId;
  std::string name;
  int64_t durationMinutes = 60;
  double price = 0;
  int64_t sortOrder = 0;
};

// All tariffs of the business by sort_order, name.
Result<std::vector<BilliardTariff>> listTariffs(const DomainContext& ctx, const std::string& businessId);

// Display order: sortOrder, then durationMinutes; ties keep list order.
std::vector<BilliardTariff> sortTariffsForDisplay(std::vector<BilliardTariff> tariffs);

// Inserts, or updates name, duration, price and sort order of an existing id.
// Yields the id. Refused before anything is written (kTariff* refusals) when
// the trimmed name is empty, the minutes are outside 1..kMaxTariffMinutes or
// the price is not a finite number in (0, kMaxTariffPrice].
Result<std::string> upsertTariff(const DomainContext& ctx, const TariffInput& input);

Status deleteTariff(const DomainContext& ctx, const std::string& tariffId);

// Duration of a new tariff: the first of 30, 60, 90, 120 not yet used; else 60.
int64_t nextTariffDuration(const std::vector<BilliardTariff>& existing);

// The editor's add button: the next duration, named by `durationText` (the
// duration text in the current language), price 500, sort order = count.
// Yields the new id.
Result<std::string> addTariff(const DomainContext& ctx, const std::string& businessId,
                              const std::vector<BilliardTariff>& existing,
                              const std::function<std::string(int64_t minutes)>& durationText);

// Save of the inline edit: the trimmed name, minutes read as an integer
// (leading digits) and price as a decimal. A field that is empty or reads as
// no number is refused, not replaced by the stored value, so the operator
// never believes a change was saved that was not; out-of-range values are
// refused likewise (see upsertTariff).
Result<TariffInput> tariffEdit(const BilliardTariff& tariff, const std::string& nameField,
                               const std::string& minutesField, const std::string& priceField);

}  // namespace kivora::domain
