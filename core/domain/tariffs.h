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
// Yields the id.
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

// Save of the inline edit: minutes read as an integer (leading digits) and
// price as a decimal, each falling back to the current value when it gives 0
// or no number; the trimmed name, or the current one when empty.
TariffInput tariffEdit(const BilliardTariff& tariff, const std::string& nameField, const std::string& minutesField,
                       const std::string& priceField);

}  // namespace kivora::domain
