// Reports from the ended sessions: today's revenue, the history with its
// filter, total and CSV export, and the analytics by day and by table.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/context.h"
#include "core/domain/hall_day.h"
#include "core/domain/records.h"
#include "core/util/result.h"

namespace kivora::domain {

// Rows of one history page (the History tab reads page by page).
inline constexpr int kHistoryLimit = 100;
// Rows read at a time while the export walks the whole filter.
inline constexpr int kExportChunk = 500;
inline constexpr std::array<int, 3> kAnalyticsPeriods = {7, 30, 90};

struct DashboardStats {
  double todayRevenue = 0;
  Json toJson() const;
};

struct DayRevenue {
  std::string date;  // YYYY-MM-DD (the hall day of the start)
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

// The first and last instant of the hall day that contains `nowMillis`, as ISO UTC.
std::pair<std::string, std::string> hallDayBounds(const HallDay& day, int64_t nowMillis);

// Revenue of sessions ended within the current hall day.
Result<DashboardStats> dashboardStats(const DomainContext& ctx, const std::string& businessId);

// The most recently started ended sessions, with their table's name.
Result<std::vector<BilliardSession>> listSessionHistory(const DomainContext& ctx, const std::string& businessId,
                                                        int limit = kHistoryLimit);

// First day of a period: the UTC date days x 86,400,000 ms before now.
std::string periodFirstDay(int64_t nowMillis, int days);
// The same for the hall: the hall day of the instant days x 86,400,000 ms before now.
std::string periodFirstDay(const HallDay& day, int64_t nowMillis, int days);

Result<std::vector<DayRevenue>> dailyRevenue(const DomainContext& ctx, const std::string& businessId, int days);
Result<std::vector<TableRevenue>> tableRevenue(const DomainContext& ctx, const std::string& businessId, int days);

// --- history (pure)

struct HistoryFilter {
  std::string tableId = "all";
  std::string paymentMethod = "all";
  std::string fromDate;  // YYYY-MM-DD or empty
  std::string toDate;

  bool active() const;
  Json toJson() const;
  static HistoryFilter fromJson(const Json& j);
  bool operator==(const HistoryFilter&) const = default;
};

struct FilteredHistory {
  std::vector<BilliardSession> sessions;
  double total = 0;
};

// The filter over a list in memory; days are the hall days of the starts.
FilteredHistory filterHistory(const std::vector<BilliardSession>& history, const HistoryFilter& filter,
                              const HallDay& day);

// A from-date after the to-date matches nothing: the page says so under the
// field instead of reading.
bool fromAfterTo(const HistoryFilter& filter);

// Where the next page starts: after the last row of the previous one (newest
// start first, the id breaking ties).
struct HistoryCursor {
  std::string startedAt;
  std::string id;
};

struct HistorySummary {
  int64_t count = 0;
  double total = 0;
};

// One page of the filter's sessions, newest start first, read from the
// database (keyset paging on (business_id, started_at)); empty when the
// from-date is after the to-date.
Result<std::vector<BilliardSession>> historyPage(const DomainContext& ctx, const std::string& businessId,
                                                 const HistoryFilter& filter,
                                                 const std::optional<HistoryCursor>& after, int limit);
// Count and sum of amounts over every session of the filter.
Result<HistorySummary> historySummary(const DomainContext& ctx, const std::string& businessId,
                                      const HistoryFilter& filter);
// Whether the business has any ended session at all (else the tab's empty state).
Result<bool> hasHistory(const DomainContext& ctx, const std::string& businessId);
// Walks every session of the filter page by page, newest first; stops at the
// first failure of the read or of `each`.
Status forEachHistoryPage(const DomainContext& ctx, const std::string& businessId, const HistoryFilter& filter,
                          int pageSize, const std::function<Status(const std::vector<BilliardSession>&)>& each);

// Its tableName; else the active table's name; else the first 8 characters of tableId.
std::string historyTableName(const BilliardSession& session, const std::vector<BilliardTable>& activeTables);

// --- CSV export (pure)

struct CsvOptions {
  // Date, Table, Duration, Amount, Payment, Note in the current language.
  std::array<std::string, 6> header = {"Date", "Table", "Duration", "Amount", "Payment", "Note"};
  // Label of a stored payment method; by default the method itself.
  std::function<std::string(const std::string& method)> paymentLabel;
  // What the Payment column says of a voided play (no payment), from its
  // reason; by default "Voided: {reason}".
  std::function<std::string(const std::string& reason)> voidedLabel;
  // The start as local date and time; by default "YYYY-MM-DD HH:MM:SS" in the
  // clock's local time.
  std::function<std::string(int64_t startedAtMillis)> localDateTime;
  // Between fields: "," or, for languages whose decimal mark is a comma,
  // ";" (amounts then carry a decimal comma), so a spreadsheet in that
  // language opens the file in columns.
  char separator = ',';
};

inline constexpr const char* kCsvMediaType = "text/csv;charset=utf-8;";

// Quoted when it holds a double quote, the separator, a line feed or a
// carriage return.
std::string csvField(const std::string& value, char separator = ',');
// A text field from outside (a name, a note): one that starts with "=", "+",
// "-", "@", a tab or a carriage return would run as a formula in a
// spreadsheet, so it gets a leading "'" first; then csvField.
std::string csvTextField(const std::string& value, char separator = ',');
// Shortest decimal form, "." as the point, no grouping.
std::string plainNumber(double value);

// BOM, header, one line per session, "\n" between lines, none at the end.
std::string historyCsv(const std::vector<BilliardSession>& sessions, const std::vector<BilliardTable>& activeTables,
                       const CsvOptions& options, const Clock& clock);

// The same file written piece by piece: the start (BOM and header), then one
// line per session, each led by its line break, so a long export never holds
// its sessions in memory.
class HistoryCsvWriter {
 public:
  HistoryCsvWriter(const CsvOptions& options, const std::vector<BilliardTable>& activeTables, const Clock& clock)
      : options_(options), tables_(activeTables), clock_(clock) {}
  std::string start() const;
  void append(std::string& out, const BilliardSession& session) const;

 private:
  const CsvOptions& options_;
  const std::vector<BilliardTable>& tables_;
  const Clock& clock_;
};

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

// --- analytics report: utilisation, the hour-of-week heat map, peak hours
// and revenue by tariff, payment method and table type, each beside the
// previous period's.
//
// Open hours: a hall day is open from the first start to the last end of the
// plays that started on it (any table); a day without play is closed. A
// table's utilisation is its played time over the period's open hours; the
// hall's is the played time of every table over the open hours times the
// tables (the active ones and any other that played in the period).
// The previous period is the same length of time just before the period.

// One ended play as the analytics read it.
struct PlayedSession {
  std::string tableId;
  std::string tableName;  // empty when the table row is gone
  std::string tableType;  // empty when the table row is gone
  OptText tariffId;
  OptText tariffName;  // absent when there is no tariff or it is gone
  OptText paymentMethod;
  int64_t startMillis = 0;
  int64_t endMillis = 0;
  int64_t durationMinutes = 0;
  double amount = 0;
};

struct PeriodFigures {
  double revenue = 0;
  int64_t sessions = 0;
  double averagePerSession = 0;
  int64_t averageMinutes = 0;  // rounded mean of the recorded play lengths
  int64_t playedMinutes = 0;   // time played, all tables
  int64_t openMinutes = 0;     // the open hours, in minutes
  double utilisation = 0;      // 0..1: played / (open x tables)
  int64_t noShows = 0;         // bookings of the period marked not arrived (floor_time.h)
  // Waitlist parties seated in the period (by their seating) and the
  // rounded mean of the minutes they waited (waitlist.h).
  int64_t seatedParties = 0;
  int64_t averageWaitMinutes = 0;
  Json toJson() const;
};

// Revenue of one tariff, payment method or table type. `key` is the tariff
// id ("" = no tariff, "?" = a tariff that is gone), the stored method or the
// table type ("" = a table that is gone).
struct RevenueShare {
  std::string key;
  std::string name;  // the tariff's name; empty for methods and types
  int64_t sessions = 0;
  double revenue = 0;
  double previousRevenue = 0;
  int64_t previousSessions = 0;
  Json toJson() const;
};

struct TableUse {
  std::string tableId;
  std::string tableName;
  int64_t playedMinutes = 0;
  double utilisation = 0;
  double previousUtilisation = 0;
  Json toJson() const;
};

struct DayUse {
  std::string date;  // the hall day
  int64_t playedMinutes = 0;
  int64_t openMinutes = 0;
  double utilisation = 0;
  Json toJson() const;
};

inline constexpr int kHeatDays = 7;
inline constexpr int kHeatHours = 24;
inline constexpr size_t kPeakHours = 3;

struct AnalyticsReport {
  int tableCount = 0;
  PeriodFigures current, previous;
  std::vector<DayUse> days;     // hall days with play, in date order
  std::vector<TableUse> tables;  // highest utilisation first
  // Mean tables in play per hour of the week: [weekday of the hall day,
  // 0 = Monday][local hour of the clock].
  std::array<std::array<double, kHeatHours>, kHeatDays> heat{};
  double heatMax = 0;
  // Mean tables in play per hour of the day over the whole period.
  std::array<double, kHeatHours> hourly{};
  std::vector<int> peakHours;  // the busiest hours of the day, busiest first (up to 3, none idle)
  std::vector<RevenueShare> byTariff, byPayment, byTableType;  // highest revenue first
  Json toJson() const;
};

// 0 = Monday .. 6 = Sunday of a YYYY-MM-DD date; -1 when malformed.
int weekdayOf(const std::string& date);

// A table on the floor, for its row in the report when it did not play.
struct ActiveTable {
  std::string id;
  std::string name;
};

// The report over plays in [periodStart, now) and the previous period's plays.
// Every table in `idle` that did not play gets its row too (at 0 %).
AnalyticsReport analyticsReport(const std::vector<PlayedSession>& current, const std::vector<PlayedSession>& previous,
                                const HallDay& day, int64_t periodStart, int64_t nowMillis, int activeTables,
                                const std::vector<ActiveTable>& idle = {});

// Reads both periods' ended plays (one index search on (business_id,
// started_at)), the count of active tables and the bookings marked not
// arrived (by their start) and the waitlist parties seated (by their
// seating), then builds the report.
Result<AnalyticsReport> readAnalyticsReport(const DomainContext& ctx, const std::string& businessId, int days);

}  // namespace kivora::domain
