#include "core/domain/reports.h"

namespace kivora::domain {

namespace {
Error notYet() { return fail("not implemented"); }
}  // namespace

Json DashboardStats::toJson() const { return Json{{"todayRevenue", todayRevenue}}; }
Json DayRevenue::toJson() const { return Json{{"date", date}, {"sessions", sessions}, {"revenue", revenue}}; }
Json TableRevenue::toJson() const {
  return Json{{"tableName", tableName}, {"sessions", sessions}, {"revenue", revenue}, {"avgMinutes", avgMinutes}};
}
Json AnalyticsTotals::toJson() const {
  return Json{{"revenue", revenue}, {"sessions", sessions}, {"averagePerSession", averagePerSession}};
}

std::pair<std::string, std::string> localDayBounds(const Clock&, int64_t) { return {}; }
Result<DashboardStats> dashboardStats(const DomainContext&, const std::string&) { return notYet(); }
Result<std::vector<BilliardSession>> listSessionHistory(const DomainContext&, const std::string&, int) {
  return notYet();
}
std::string periodFirstDay(int64_t, int) { return {}; }
Result<std::vector<DayRevenue>> dailyRevenue(const DomainContext&, const std::string&, int) { return notYet(); }
Result<std::vector<TableRevenue>> tableRevenue(const DomainContext&, const std::string&, int) { return notYet(); }
bool HistoryFilter::active() const { return false; }
HistoryFilter HistoryFilter::fromJson(const Json&) { return {}; }
FilteredHistory filterHistory(const std::vector<BilliardSession>& h, const HistoryFilter&) { return {h, 0}; }
std::string historyTableName(const BilliardSession& s, const std::vector<BilliardTable>&) { return s.tableId; }
std::string csvField(const std::string& v) { return v; }
std::string plainNumber(double) { return {}; }
std::string historyCsv(const std::vector<BilliardSession>&, const std::vector<BilliardTable>&, const CsvOptions&,
                       const Clock&) {
  return {};
}
std::string historyCsvFileName(int64_t) { return {}; }
AnalyticsTotals analyticsTotals(const std::vector<DayRevenue>&) { return {}; }
int dayBarHeightPercent(double, double) { return 4; }
int tableBarWidthPercent(double, double) { return 0; }
std::vector<int> dayBarHeights(const std::vector<DayRevenue>&) { return {}; }
std::vector<int> tableBarWidths(const std::vector<TableRevenue>&) { return {}; }

}  // namespace kivora::domain
