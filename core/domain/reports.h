// Reports from the ended sessions: today's revenue, the history with its
// filter, total and CSV export, and the analytics by day and by table.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/domain/context.h"
#include "core/domain/records.h"
#include "core/util/result.h"

namespace kivora::domain {

inline constexpr int kHistoryLimit = 100;
inline constexpr std::array<int, 3> kAnalyticsPeriods = {7, 30, 90};

struct DashboardStats {
  double todayRevenue = 0;
  Json toJson() const;
};

struct DayRevenue {
  std::string date;  // YYYY-MM-DD (UTC day of the start)
  int64_t sessions = 0;
  double revenue = 0;
  Json toJson() const;
};

struct TableRevenue {
  std::string tableName;
  int64_t sessions = 0;
  double revenue = 0;
  int64_t avgMinutes = 0;
  Json toJson() const;
};

// Local calendar day bounds (00:00:00.000 and 23:59:59.999 local) as ISO UTC.
std::pair<std::string, std::string> localDayBounds(const Clock& clock, int64_t nowMillis);

// Revenue of sessions ended within the current local day.
Result<DashboardStats> dashboardStats(const DomainContext& ctx, const std::string& businessId);

// The most recently started ended sessions, with their table's name.
Result<std::vector<BilliardSession>> listSessionHistory(const DomainContext& ctx, const std::string& businessId,
                                                        int limit = kHistoryLimit);

// First day of a period: the UTC date days x 86,400,000 ms before now.
std::string periodFirstDay(int64_t nowMillis, int days);

Result<std::vector<DayRevenue>> dailyRevenue(const DomainContext& ctx, const std::string& businessId, int days);
Result<std::vector<TableRevenue>> tableRevenue(const DomainContext& ctx, const std::string& businessId, int days);

// --- history (pure)

struct HistoryFilter {
  std::string tableId = "all";
  std::string paymentMethod = "all";
  std::string fromDate;  // YYYY-MM-DD or empty
  std::string toDate;

  bool active() const;
  static HistoryFilter fromJson(const Json& j);
};

struct FilteredHistory {
  std::vector<BilliardSession> sessions;
  double total = 0;
};

FilteredHistory filterHistory(const std::vector<BilliardSession>& history, const HistoryFilter& filter);

// Its tableName; else the active table's name; else the first 8 characters of tableId.
std::string historyTableName(const BilliardSession& session, const std::vector<BilliardTable>& activeTables);

// --- CSV export (pure)

struct CsvOptions {
  // Date, Table, Duration, Amount, Payment, Note in the current language.
  std::array<std::string, 6> header = {"Date", "Table", "Duration", "Amount", "Payment", "Note"};
  // Label of a stored payment method; by default the method itself.
  std::function<std::string(const std::string& method)> paymentLabel;
  // The start as local date and time; by default "YYYY-MM-DD HH:MM:SS" in the
  // clock's local time.
  std::function<std::string(int64_t startedAtMillis)> localDateTime;
};

inline constexpr const char* kCsvMediaType = "text/csv;charset=utf-8;";

// Quoted when it holds a double quote, a comma, a line feed or a carriage
// return.
std::string csvField(const std::string& value);
// Shortest decimal form, "." as the point, no grouping.
std::string plainNumber(double value);

// BOM, header, one line per session, "\n" between lines, none at the end.
std::string historyCsv(const std::vector<BilliardSession>& sessions, const std::vector<BilliardTable>& activeTables,
                       const CsvOptions& options, const Clock& clock);

// "billiard-history-YYYY-MM-DD.csv" with the UTC date.
std::string historyCsvFileName(int64_t nowMillis);

// --- analytics (pure)

struct AnalyticsTotals {
  double revenue = 0;
  int64_t sessions = 0;
  double averagePerSession = 0;
  Json toJson() const;
};

AnalyticsTotals analyticsTotals(const std::vector<DayRevenue>& days);
// max(4, round(revenue / highest * 100)); 4 when the highest is 0.
int dayBarHeightPercent(double revenue, double highest);
// round(revenue / highest * 100); 0 when the highest is 0.
int tableBarWidthPercent(double revenue, double highest);
std::vector<int> dayBarHeights(const std::vector<DayRevenue>& days);
std::vector<int> tableBarWidths(const std::vector<TableRevenue>& tables);

}  // namespace kivora::domain
