/*
 * Builds the billiard reports from stored sessions: today's takings, revenue by day and by table,
 * filtered history pages with their totals, CSV export, and an analytics report that sets a period
 * beside the one before it. Queries use coarse text bounds that an index can search. The exact
 * test is made here in C++ or with julianday(), and days are always hall days taken from
 * HallDay::dateOf and startOf. The same history filter becomes SQL through historyWhere, or runs
 * in memory through filterHistory. readAnalyticsReport loads the rows, splits them into the two
 * periods, passes them to analyticsReport and then adds no-show and waitlist counts.
 */
#include "core/domain/reports.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <string_view>

#include "core/util/time.h"

namespace kivora::domain {

Json DashboardStats::toJson() const { return Json{{"todayRevenue", todayRevenue}}; }
Json DayRevenue::toJson() const { return Json{{"date", date}, {"sessions", sessions}, {"revenue", revenue}}; }
Json TableRevenue::toJson() const {
  return Json{{"tableName", tableName}, {"sessions", sessions}, {"revenue", revenue}, {"avgMinutes", avgMinutes}};
}
Json AnalyticsTotals::toJson() const {
  return Json{{"revenue", revenue}, {"sessions", sessions}, {"averagePerSession", averagePerSession}};
}

namespace {

// Math.round: halves towards positive infinity.
int64_t roundHalfUp(double v) { return static_cast<int64_t>(std::floor(v + 0.5)); }

// The UTC instant of a local wall-clock time given as if it were UTC, using
// the offset in force at that instant (so a day bound across a change of
// offset lands on the local midnight).
int64_t utcOfLocal(const Clock& clock, int64_t localAsUtc, int64_t nowMillis) {
  // The first guess uses the offset in force now; the second step takes the offset in force at
  // that guess. If the offset changes between now and the target, the result still lands on local
  // wall time. Example: a zone at +60 minutes gives midnight-as-UTC M a guess of M minus one hour.
  // The offset at that guess is also +60, so the result is M minus one hour.
  int64_t guess = localAsUtc - clock.localOffsetMinutes(nowMillis) * kMillisPerMinute;
  return localAsUtc - clock.localOffsetMinutes(guess) * kMillisPerMinute;
}

}  // namespace

// Shifts now into local wall time and floors it to a whole day; floorDiv keeps instants before the
// epoch on the earlier day. The end is the last millisecond of that local day, so callers compare
// it inclusively.
std::pair<std::string, std::string> localDayBounds(const Clock& clock, int64_t nowMillis) {
  const int64_t offset = clock.localOffsetMinutes(nowMillis) * kMillisPerMinute;
  const int64_t localMidnight = floorDiv(nowMillis + offset, kMillisPerDay) * kMillisPerDay;
  const int64_t start = utcOfLocal(clock, localMidnight, nowMillis);
  const int64_t end = utcOfLocal(clock, localMidnight + kMillisPerDay - 1, nowMillis);
  return {isoFromMillis(start), isoFromMillis(end)};
}

// When startOf has no answer, start falls back to now and the next day to start plus 24 hours. The
// end is one millisecond before the next day's start, so it fits the inclusive <= test in
// dashboardStats.
std::pair<std::string, std::string> hallDayBounds(const HallDay& day, int64_t nowMillis) {
  const std::string today = day.dateOf(nowMillis);
  const int64_t start = day.startOf(today).value_or(nowMillis);
  const int64_t next = day.startOf(HallDay::nextDate(today)).value_or(start + kMillisPerDay);
  return {isoFromMillis(start), isoFromMillis(next - 1)};
}

Result<DashboardStats> dashboardStats(const DomainContext& ctx, const std::string& businessId) {
  const auto [dayStart, dayEnd] = hallDayBounds(ctx.day(), ctx.clock.nowMillis());
  // Sum over sessions ended within the local day. The only index with ended_at
  // leads with table_id, so walk the distinct table ids through that index and
  // search each table's ended_at range: the same rows as a plain filter on
  // business_id and ended_at, without reading the whole history.
  auto rows = ctx.db.select(
      "WITH RECURSIVE tids(id) AS ("
      "SELECT (SELECT MIN(table_id) FROM billiard_sessions) "
      "UNION ALL SELECT (SELECT MIN(table_id) FROM billiard_sessions WHERE table_id > tids.id) "
      "FROM tids WHERE tids.id IS NOT NULL) "
      "SELECT COALESCE(SUM(s.amount),0) AS total FROM tids CROSS JOIN billiard_sessions s ON s.table_id = tids.id "
      "WHERE +s.business_id=? AND s.ended_at IS NOT NULL AND s.ended_at >= ? AND s.ended_at <= ?",
      {businessId, dayStart, dayEnd});
  // A database error passes through unchanged.
  if (!rows) return rows.takeError();
  DashboardStats stats;
  // COALESCE turns "no matching sessions" into a total of 0; the empty check also covers a result
  // with no row.
  if (!rows->empty()) stats.todayRevenue = optNumber(rows->front(), "total").value_or(0);
  return stats;
}

Result<std::vector<BilliardSession>> listSessionHistory(const DomainContext& ctx, const std::string& businessId,
                                                        int limit) {
  // The LEFT JOIN keeps sessions whose table row is gone; their table_name is then null. Rows come
  // newest start first, and there are at most `limit` of them.
  auto rows = ctx.db.select(
      "SELECT s.*, t.name AS table_name FROM billiard_sessions s LEFT JOIN billiard_tables t ON t.id = s.table_id "
      "WHERE s.business_id=? AND s.ended_at IS NOT NULL ORDER BY s.started_at DESC LIMIT ?",
      {businessId, limit});
  if (!rows) return rows.takeError();
  return BilliardSession::fromRows(std::move(*rows));
}

std::string periodFirstDay(int64_t nowMillis, int days) {
  // The date `days` whole days before now. For days = 7 that date plus today spans eight dates.
  return dateFromMillis(nowMillis - static_cast<int64_t>(days) * kMillisPerDay);
}

std::string periodFirstDay(const HallDay& day, int64_t nowMillis, int days) {
  // The same step back, but the date is taken from the hall's own calendar.
  return day.dateOf(nowMillis - static_cast<int64_t>(days) * kMillisPerDay);
}

Result<std::vector<DayRevenue>> dailyRevenue(const DomainContext& ctx, const std::string& businessId, int days) {
  const HallDay day = ctx.day();
  const std::string first = periodFirstDay(day, ctx.clock.nowMillis(), days);
  const auto start = day.startOf(first);
  // If the hall cannot place the start of the first day, the result is an empty list, not an
  // error.
  if (!start) return std::vector<DayRevenue>{};
  // The text bound is an index search on (business_id, started_at), a day
  // wide of the exact start for times a device stored with an offset; the
  // hall day of each start is worked out here, where the zone's rules are.
  auto rows = ctx.db.select(
      "SELECT started_at, amount FROM billiard_sessions WHERE business_id=? AND started_at >= ? "
      "AND ended_at IS NOT NULL ORDER BY started_at",
      {businessId, isoFromMillis(*start - kMillisPerDay)});
  if (!rows) return rows.takeError();
  std::vector<DayRevenue> out;
  std::map<std::string, size_t> at;
  for (const Row& r : *rows) {
    const auto startedAt = millisFromIso(text(r, "started_at"));
    // Rows whose start does not parse are dropped. So are rows the day-wide text margin let in
    // before the exact start.
    if (!startedAt || *startedAt < *start) continue;
    const std::string date = day.dateOf(*startedAt);
    // `at` maps each hall date to its index in `out`. The first session of a date appends a zero
    // entry, and later sessions add to it.
    auto [it, added] = at.emplace(date, out.size());
    if (added) out.push_back(DayRevenue{date, 0, 0});
    DayRevenue& d = out[it->second];
    ++d.sessions;
    d.revenue += optNumber(r, "amount").value_or(0);
  }
  // Text order of started_at need not follow instant order when rows carry different offsets, so
  // the dates are sorted here.
  std::sort(out.begin(), out.end(), [](const DayRevenue& x, const DayRevenue& y) { return x.date < y.date; });
  return out;
}

Result<std::vector<TableRevenue>> tableRevenue(const DomainContext& ctx, const std::string& businessId, int days) {
  const HallDay day = ctx.day();
  const auto start = day.startOf(periodFirstDay(day, ctx.clock.nowMillis(), days));
  // An unplaceable first day gives an empty list.
  if (!start) return std::vector<TableRevenue>{};
  // Sessions drive the join (CROSS JOIN keeps that order) so the period bound
  // is an index search on (business_id, started_at); julianday() reads a
  // stored offset, so the exact bound holds for every stored form. INDEXED BY
  // holds the search where statistics would rather walk the table index in
  // GROUP BY order, which reads every year of history.
  auto rows = ctx.db.select(
      "SELECT t.name AS table_name, COUNT(s.id) AS sessions, COALESCE(SUM(s.amount),0) AS revenue, "
      "COALESCE(AVG(s.duration_minutes),0) AS avg_minutes FROM billiard_sessions s "
      "INDEXED BY idx_billiard_sessions_biz CROSS JOIN billiard_tables t "
      "ON t.id = s.table_id WHERE s.business_id=? AND s.started_at >= ? AND s.ended_at IS NOT NULL "
      "AND julianday(s.started_at) >= julianday(?) GROUP BY s.table_id, t.name ORDER BY revenue DESC",
      {businessId, isoFromMillis(*start - kMillisPerDay), isoFromMillis(*start)});
  if (!rows) return rows.takeError();
  std::vector<TableRevenue> out;
  out.reserve(rows->size());
  // The SQL has already put rows in revenue order, highest first. The CROSS JOIN with ON acts as
  // an inner join, so sessions without a table row have no entry here. The average minutes are
  // rounded half up, so 12.5 becomes 13.
  for (const Row& r : *rows)
    out.push_back(TableRevenue{text(r, "table_name"), optInteger(r, "sessions").value_or(0),
                               optNumber(r, "revenue").value_or(0),
                               roundHalfUp(optNumber(r, "avg_minutes").value_or(0))});
  return out;
}

// --- history

bool HistoryFilter::active() const {
  // "all" means no table or payment filter, and an empty date means no bound on that side.
  // historySummary uses this to choose the kept totals row.
  return tableId != "all" || paymentMethod != "all" || !fromDate.empty() || !toDate.empty();
}

Json HistoryFilter::toJson() const {
  return Json{{"tableId", tableId}, {"paymentMethod", paymentMethod}, {"fromDate", fromDate}, {"toDate", toDate}};
}

HistoryFilter HistoryFilter::fromJson(const Json& j) {
  HistoryFilter f;
  // A value that is not an object gives a fresh filter.
  if (!j.is_object()) return f;
  auto read = [&](const char* key, std::string& out) {
    // Only keys present with a string value override a field; every other field keeps the default
    // of a fresh HistoryFilter.
    if (auto text = stringMember(j, key)) out = std::move(*text);
  };
  read("tableId", f.tableId);
  read("paymentMethod", f.paymentMethod);
  read("fromDate", f.fromDate);
  read("toDate", f.toDate);
  return f;
}

bool fromAfterTo(const HistoryFilter& filter) {
  // Dates compare as text, and only when both are set; a single bound is never called inverted.
  return !filter.fromDate.empty() && !filter.toDate.empty() && filter.fromDate > filter.toDate;
}

FilteredHistory filterHistory(const std::vector<BilliardSession>& history, const HistoryFilter& filter,
                              const HallDay& hallDay) {
  FilteredHistory out;
  for (const auto& s : history) {
    if (filter.tableId != "all" && s.tableId != filter.tableId) continue;
    // A session with no payment method compares as the empty string, so it drops out under any
    // named method.
    if (filter.paymentMethod != "all" && s.paymentMethod.value_or("") != filter.paymentMethod) continue;
    // The day is the hall day of the start.
    const auto startedAt = millisFromIso(s.startedAt);
    // If the start does not parse, its first ten characters stand in for the day.
    const std::string day = startedAt ? hallDay.dateOf(*startedAt) : s.startedAt.substr(0, 10);
    if (!filter.fromDate.empty() && day < filter.fromDate) continue;
    if (!filter.toDate.empty() && day > filter.toDate) continue;
    // A missing amount adds 0 to the total but still keeps the session in the list.
    out.total += s.amount.value_or(0);
    out.sessions.push_back(s);
  }
  return out;
}

namespace {

// The filter as SQL over `billiard_sessions s`: the conditions and their values.
// Table and payment tests carry a unary "+" so the plan keeps walking the
// (business_id, started_at) index in order instead of sorting a table's rows.
std::string historyWhere(const HallDay& day, const std::string& businessId, const HistoryFilter& filter,
                         Values& values) {
  // Each "?" appended here has its value pushed to `values` in the same order. historyPage appends
  // further placeholders after these, so that order must hold. A from or to date the hall cannot
  // place adds no condition at all.
  std::string where = "s.business_id=? AND s.ended_at IS NOT NULL";
  values.push_back(businessId);
  if (filter.tableId != "all") {
    where += " AND +s.table_id=?";
    values.push_back(filter.tableId);
  }
  if (filter.paymentMethod != "all") {
    where += " AND +s.payment_method=?";
    values.push_back(filter.paymentMethod);
  }
  // Hall days as instants: [start of the from-day, start of the day after
  // the to-day). The text bound (a day wide, for times stored with an
  // offset) is the index search; julianday() is the exact test.
  if (!filter.fromDate.empty())
    if (auto from = day.startOf(filter.fromDate)) {
      where += " AND s.started_at >= ? AND julianday(s.started_at) >= julianday(?)";
      // The text bound is a day earlier than the exact one. A row stored with an offset can sort
      // as text up to that much away from its instant, and julianday() then decides exactly.
      values.push_back(isoFromMillis(*from - kMillisPerDay));
      values.push_back(isoFromMillis(*from));
    }
  if (!filter.toDate.empty())
    if (auto until = day.startOf(HallDay::nextDate(filter.toDate))) {
      where += " AND s.started_at < ? AND julianday(s.started_at) < julianday(?)";
      // `until` is the start of the day after the to-day, so the test is exclusive. The text bound
      // is widened by a day the other way.
      values.push_back(isoFromMillis(*until + kMillisPerDay));
      values.push_back(isoFromMillis(*until));
    }
  return where;
}

}  // namespace

Result<std::vector<BilliardSession>> historyPage(const DomainContext& ctx, const std::string& businessId,
                                                 const HistoryFilter& filter,
                                                 const std::optional<HistoryCursor>& after, int limit) {
  // An inverted date range returns no rows without querying.
  if (fromAfterTo(filter)) return std::vector<BilliardSession>{};
  Values values;
  std::string sql = "SELECT s.*, t.name AS table_name FROM billiard_sessions s LEFT JOIN billiard_tables t "
                    "ON t.id = s.table_id WHERE " +
                    historyWhere(ctx.day(), businessId, filter, values);
  if (after) {
    // Keyset paging after the last row of the previous page. The next row has an earlier start, or
    // the same start and a smaller id, which matches the ORDER BY below. The plain `<=` gives the
    // index a range to search.
    sql += " AND s.started_at <= ? AND (s.started_at < ? OR s.id < ?)";
    values.push_back(after->startedAt);
    values.push_back(after->startedAt);
    values.push_back(after->id);
  }
  sql += " ORDER BY s.started_at DESC, s.id DESC LIMIT ?";
  values.push_back(limit);
  auto rows = ctx.db.select(sql, values);
  if (!rows) return rows.takeError();
  return BilliardSession::fromRows(std::move(*rows));
}

Result<HistorySummary> historySummary(const DomainContext& ctx, const std::string& businessId,
                                      const HistoryFilter& filter) {
  // An inverted range gives a zero summary, just as historyPage gives no rows.
  if (fromAfterTo(filter)) return HistorySummary{};
  // The whole history is one row the database keeps up to date.
  if (!filter.active()) {
    // amount_milli is in thousandths, so 12345 becomes a total of 12.345. A business with no
    // totals row gets zero count and total.
    auto rows =
        ctx.db.select("SELECT sessions, amount_milli FROM billiard_history_totals WHERE business_id=?", {businessId});
    if (!rows) return rows.takeError();
    HistorySummary out;
    if (!rows->empty()) {
      out.count = optInteger(rows->front(), "sessions").value_or(0);
      out.total = static_cast<double>(optInteger(rows->front(), "amount_milli").value_or(0)) / 1000.0;
    }
    return out;
  }
  Values values;
  // The same conditions as historyPage without cursor or limit, so the count and total cover every
  // row the pages would list.
  const std::string where = historyWhere(ctx.day(), businessId, filter, values);
  auto rows = ctx.db.select(
      "SELECT COUNT(*) AS n, COALESCE(SUM(s.amount),0) AS total FROM billiard_sessions s WHERE " + where, values);
  if (!rows) return rows.takeError();
  HistorySummary out;
  if (!rows->empty()) {
    out.count = optInteger(rows->front(), "n").value_or(0);
    out.total = optNumber(rows->front(), "total").value_or(0);
  }
  return out;
}

Result<bool> hasHistory(const DomainContext& ctx, const std::string& businessId) {
  // Finding one ended session is enough, and LIMIT 1 stops the search there.
  auto rows = ctx.db.select(
      "SELECT 1 AS one FROM billiard_sessions WHERE business_id=? AND ended_at IS NOT NULL LIMIT 1", {businessId});
  if (!rows) return rows.takeError();
  return !rows->empty();
}

Status forEachHistoryPage(const DomainContext& ctx, const std::string& businessId, const HistoryFilter& filter,
                          int pageSize, const std::function<Status(const std::vector<BilliardSession>&)>& each) {
  std::optional<HistoryCursor> after;
  // Stops on a query error, an error from `each`, an empty page, or a short page. Example: 250
  // rows with pageSize 100 give pages of 100, 100 and 50, and no fourth query runs. Exactly 200
  // rows need a third query, which comes back empty.
  while (true) {
    auto page = historyPage(ctx, businessId, filter, after, pageSize);
    if (!page) return page.takeError();
    if (page->empty()) return okStatus();
    if (Status s = each(*page); !s) return s;
    if (static_cast<int>(page->size()) < pageSize) return okStatus();
    // The cursor is the last row of the page, which is the oldest in start-then-id descending
    // order.
    after = HistoryCursor{page->back().startedAt, page->back().id};
  }
}

std::string historyTableName(const BilliardSession& session, const std::vector<BilliardTable>& activeTables) {
  // The joined table name wins. Next comes an active table with the same id, and last the first
  // eight characters of the id.
  if (session.tableName) return *session.tableName;
  for (const auto& t : activeTables)
    if (t.id == session.tableId) return t.name;
  return session.tableId.substr(0, 8);
}

// --- CSV

std::string csvField(const std::string& value, char separator) {
  // A bare carriage return ends a record for spreadsheets and RFC 4180
  // readers just as a line feed does, so it is quoted too.
  const char special[] = {'"', separator, '\n', '\r', '\0'};
  // The null in `special` ends the set for find_first_of, so it is never searched for. A value
  // with none of the characters is returned as is.
  if (value.find_first_of(special) == std::string::npos) return value;
  std::string out = "\"";
  for (char c : value) {
    // Each quote is doubled inside the quoted field, so a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string csvTextField(const std::string& value, char separator) {
  // A leading character a spreadsheet could read as the start of a formula gets an apostrophe, so
  // "=A1" is written as "'=A1". Amounts go through csvField instead, so a negative number stays
  // numeric.
  if (!value.empty() && std::string_view("=+-@\t\r").find(value.front()) != std::string_view::npos)
    return csvField("'" + value, separator);
  return csvField(value, separator);
}

std::string plainNumber(double value) {
  // Non-finite values and zero are named outright and never reach the digit layout below.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  if (value == 0) return "0";
  // The JSON writer gives the shortest digits that read back as the same
  // double, whatever the process locale; lay them out as a script runtime
  // prints a number (plain up to 21 integer digits, exponent below 1e-6).
  std::string m = Json(value).dump();
  // The sign is set aside and the digits are laid out for the magnitude only. Example: 100 dumps
  // as "100.0", giving digits "1000" and n = 3. Trailing zeros trim this to "1" with k = 1, and
  // the first branch pads it back to "100".
  const bool negative = m[0] == '-';
  if (negative) m.erase(0, 1);
  int exponent = 0;
  if (auto e = m.find_first_of("eE"); e != std::string::npos) {
    // The exponent part is parsed and cut off, so "1e-07" leaves m = "1" and exponent -7.
    exponent = std::atoi(m.c_str() + e + 1);
    m.resize(e);
  }
  const auto dot = m.find('.');
  const std::string whole = dot == std::string::npos ? m : m.substr(0, dot);
  std::string digits = whole + (dot == std::string::npos ? std::string() : m.substr(dot + 1));
  int n = static_cast<int>(whole.size()) + exponent;  // value = 0.digits x 10^n
  size_t lead = 0;
  while (lead < digits.size() && digits[lead] == '0') ++lead;
  // Leading zeros from forms like "0.00012" are dropped, and each one dropped moves n down so the
  // value stays the same.
  digits.erase(0, lead);
  n -= static_cast<int>(lead);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  // Every digit was zero, so the value prints as 0.
  if (digits.empty()) return "0";
  const int k = static_cast<int>(digits.size());
  std::string out = negative ? "-" : "";
  // Four layouts: a whole number padded with zeros; a point inside the digits; "0." followed by
  // zeros for small values down to 1e-6; otherwise exponent form. Example: 1e-7 has n = -6 and so
  // takes the exponent form "1e-7". 0.000001 has n = -5 and prints as "0.000001".
  if (k <= n && n <= 21) {
    out += digits + std::string(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, static_cast<size_t>(n)) + "." + digits.substr(static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0." + std::string(static_cast<size_t>(-n), '0') + digits;
  } else {
    out += digits.substr(0, 1);
    if (k > 1) out += "." + digits.substr(1);
    out += (n - 1 >= 0 ? "e+" : "e-") + std::to_string(std::abs(n - 1));
  }
  return out;
}

std::string HistoryCsvWriter::start() const {
  // The output opens with a fixed byte prefix and then the header row, with no trailing newline,
  // because each append starts its row with one.
  std::string out = "\xEF\xBB\xBF";
  for (size_t i = 0; i < options_.header.size(); ++i) {
    if (i) out += options_.separator;
    out += csvField(options_.header[i], options_.separator);
  }
  return out;
}

void HistoryCsvWriter::append(std::string& out, const BilliardSession& s) const {
  const char sep = options_.separator;
  auto localDateTime = [&](int64_t ms) {
    // A caller-supplied formatter wins. Otherwise the instant is shifted by the local offset in
    // force at that instant, and the date and the time to seconds are cut from the ISO text.
    if (options_.localDateTime) return options_.localDateTime(ms);
    const int64_t local = ms + clock_.localOffsetMinutes(ms) * kMillisPerMinute;
    const std::string iso = isoFromMillis(local);
    return iso.substr(0, 10) + " " + iso.substr(11, 8);
  };
  auto amount = [&](double v) {
    std::string n = plainNumber(v);
    // Example: 12.5 becomes "12,5". A comma then needs no quoting, because the separator is ';'.
    if (sep == ';') std::replace(n.begin(), n.end(), '.', ',');  // the decimal comma of such languages
    return n;
  };
  // The columns written below are start, table, duration, amount, payment and note. The header the
  // caller gives in options_ should follow that order.
  out += '\n';
  auto start = millisFromIso(s.startedAt);
  std::string payment;
  // The payment label function, when given, maps the stored method to display text; a session
  // without a method leaves the cell empty.
  if (s.paymentMethod) payment = options_.paymentLabel ? options_.paymentLabel(*s.paymentMethod) : *s.paymentMethod;
  // Voided play has no payment: the column says so, with the reason.
  if (s.voidedAt) {
    const std::string reason = s.voidReason.value_or("");
    // A voided session always shows the void text in the payment column, replacing any payment.
    payment = options_.voidedLabel ? options_.voidedLabel(reason) : "Voided: " + reason;
  }
  // A start that does not parse is written as stored.
  out += csvTextField(start ? localDateTime(*start) : s.startedAt, sep);
  out += sep;
  out += csvTextField(historyTableName(s, tables_), sep);
  out += sep;
  // A missing duration or amount leaves an empty cell between the separators.
  if (s.durationMinutes) out += std::to_string(*s.durationMinutes);
  out += sep;
  if (s.amount) out += csvField(amount(*s.amount), sep);
  out += sep;
  out += csvTextField(payment, sep);
  out += sep;
  out += csvTextField(s.note.value_or(""), sep);
}

std::string historyCsv(const std::vector<BilliardSession>& sessions, const std::vector<BilliardTable>& activeTables,
                       const CsvOptions& options, const Clock& clock) {
  HistoryCsvWriter writer(options, activeTables, clock);
  std::string out = writer.start();
  // Rows are appended in the order of `sessions`; the writer does not sort them.
  for (const auto& s : sessions) writer.append(out, s);
  return out;
}

std::string historyCsvFileName(int64_t nowMillis) { return "billiard-history-" + dateFromMillis(nowMillis) + ".csv"; }

// --- analytics

AnalyticsTotals analyticsTotals(const std::vector<DayRevenue>& days) {
  AnalyticsTotals t;
  for (const auto& d : days) {
    t.revenue += d.revenue;
    t.sessions += d.sessions;
  }
  // With no sessions the average is 0, not a division by zero.
  t.averagePerSession = t.sessions == 0 ? 0 : t.revenue / static_cast<double>(t.sessions);
  return t;
}

int dayBarHeightPercent(double revenue, double highest) {
  // The bar is never shorter than 4 percent, so a small day stays visible. Example: 30 of a
  // highest 120 gives 25, while 1 of 1000 rounds to 0 and is raised to 4.
  if (highest == 0) return 4;
  return static_cast<int>(std::max<int64_t>(4, roundHalfUp(revenue / highest * 100)));
}

int tableBarWidthPercent(double revenue, double highest) {
  // Widths have no minimum, and they are all 0 when the highest revenue is 0.
  if (highest == 0) return 0;
  return static_cast<int>(roundHalfUp(revenue / highest * 100));
}

std::vector<int> dayBarHeights(const std::vector<DayRevenue>& days) {
  // The highest value is seeded from the first entry rather than 0, and an empty list gives an
  // empty result.
  double highest = days.empty() ? 0 : days.front().revenue;
  for (const auto& d : days) highest = std::max(highest, d.revenue);
  std::vector<int> out;
  for (const auto& d : days) out.push_back(dayBarHeightPercent(d.revenue, highest));
  return out;
}

std::vector<int> tableBarWidths(const std::vector<TableRevenue>& tables) {
  double highest = tables.empty() ? 0 : tables.front().revenue;
  for (const auto& t : tables) highest = std::max(highest, t.revenue);
  std::vector<int> out;
  for (const auto& t : tables) out.push_back(tableBarWidthPercent(t.revenue, highest));
  return out;
}

}  // namespace kivora::domain

// --- analytics report

namespace kivora::domain {

Json PeriodFigures::toJson() const {
  return Json{{"revenue", revenue},
              {"sessions", sessions},
              {"averagePerSession", averagePerSession},
              {"averageMinutes", averageMinutes},
              {"playedMinutes", playedMinutes},
              {"openMinutes", openMinutes},
              {"utilisation", utilisation},
              {"noShows", noShows},
              {"seatedParties", seatedParties},
              {"averageWaitMinutes", averageWaitMinutes}};
}
Json RevenueShare::toJson() const {
  return Json{{"key", key},         {"name", name},
              {"sessions", sessions}, {"revenue", revenue},
              {"previousSessions", previousSessions}, {"previousRevenue", previousRevenue}};
}
Json TableUse::toJson() const {
  return Json{{"tableId", tableId},
              {"tableName", tableName},
              {"playedMinutes", playedMinutes},
              {"utilisation", utilisation},
              {"previousUtilisation", previousUtilisation}};
}
Json DayUse::toJson() const {
  return Json{{"date", date}, {"playedMinutes", playedMinutes}, {"openMinutes", openMinutes}, {"utilisation", utilisation}};
}
Json AnalyticsReport::toJson() const {
  // Each list is written as a JSON array of its items' own toJson output.
  auto list = [](const auto& items) {
    Json a = Json::array();
    for (const auto& i : items) a.push_back(i.toJson());
    return a;
  };
  Json heatRows = Json::array();
  // Each heat row becomes one array of hour values, with one row per weekday index.
  for (const auto& row : heat) heatRows.push_back(Json(std::vector<double>(row.begin(), row.end())));
  return Json{{"tableCount", tableCount},
              {"current", current.toJson()},
              {"previous", previous.toJson()},
              {"days", list(days)},
              {"tables", list(tables)},
              {"heat", std::move(heatRows)},
              {"heatMax", heatMax},
              {"hourly", Json(std::vector<double>(hourly.begin(), hourly.end()))},
              {"peakHours", Json(peakHours)},
              {"byTariff", list(byTariff)},
              {"byPayment", list(byPayment)},
              {"byTableType", list(byTableType)}};
}

int weekdayOf(const std::string& date) {
  // Anything not shaped as four digits, dash, two digits, dash, two digits gives -1, which the
  // heat map skips.
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return -1;
  for (size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
    if (date[i] < '0' || date[i] > '9') return -1;
  const int64_t days = daysFromCivil(std::stoi(date.substr(0, 4)), std::stoi(date.substr(5, 2)),
                                     std::stoi(date.substr(8, 2)));
  // Day 0 maps to 3, so Monday is 0 and Sunday 6. The double modulo keeps negative day counts,
  // from before the epoch, inside 0 to 6.
  return static_cast<int>(((days + 3) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
}

namespace {

constexpr int64_t kMillisPerHour = 3'600'000;

// A play's end as the reports count it: never before its start, never after now.
int64_t countedEnd(const PlayedSession& p, int64_t nowMillis) {
  // A play stored with an end before its start counts as zero length, and one still running past
  // now is cut at now.
  return std::max(p.startMillis, std::min(p.endMillis, nowMillis));
}

// A zero or negative whole gives 0, which covers no plays, no open time and no seated parties.
double ratio(double part, double whole) { return whole > 0 ? part / whole : 0; }

// Totals and the open hours of one period's plays; the open span of each hall
// day goes to `open` when given.
PeriodFigures periodFigures(const std::vector<PlayedSession>& plays, const HallDay& day, int64_t nowMillis,
                            int tables, std::map<std::string, std::pair<int64_t, int64_t>>& open,
                            std::map<std::string, int64_t>& playedByDay) {
  // The "open" span of a hall day runs from the earliest start to the latest counted end of the
  // plays that started that day; it is not a configured opening time. Example: two tables with
  // plays from 10:00 to 12:00 and 14:00 to 15:00 give 5 open hours and 3 played hours. Utilisation
  // is then 3 / (5 × 2) = 0.3. The maps are added to, so callers pass empty ones.
  PeriodFigures f;
  int64_t playedMillis = 0, minutesSum = 0;
  for (const auto& p : plays) {
    f.revenue += p.amount;
    ++f.sessions;
    // The average minutes come from the stored durations, while played time comes from the clamped
    // start-to-end spans.
    minutesSum += p.durationMinutes;
    const int64_t end = countedEnd(p, nowMillis);
    playedMillis += end - p.startMillis;
    const std::string date = day.dateOf(p.startMillis);
    auto [it, added] = open.emplace(date, std::make_pair(p.startMillis, end));
    if (!added) {
      it->second.first = std::min(it->second.first, p.startMillis);
      it->second.second = std::max(it->second.second, end);
    }
    playedByDay[date] += end - p.startMillis;
  }
  int64_t openMillis = 0;
  for (const auto& [date, span] : open) openMillis += span.second - span.first;
  f.averagePerSession = ratio(f.revenue, static_cast<double>(f.sessions));
  f.averageMinutes = f.sessions ? roundHalfUp(static_cast<double>(minutesSum) / static_cast<double>(f.sessions)) : 0;
  // Minutes are truncated, and so is the open time that analyticsReport later reads back.
  f.playedMinutes = playedMillis / kMillisPerMinute;
  f.openMinutes = openMillis / kMillisPerMinute;
  f.utilisation = ratio(static_cast<double>(playedMillis), static_cast<double>(openMillis) * tables);
  return f;
}

// Revenue shares of both periods by `keyOf`, highest revenue first (then the
// previous period's, then the key).
template <class KeyOf>
std::vector<RevenueShare> shares(const std::vector<PlayedSession>& current, const std::vector<PlayedSession>& previous,
                                 KeyOf keyOf) {
  std::map<std::string, RevenueShare> by;
  auto add = [&](const PlayedSession& p, bool now) {
    auto [key, name] = keyOf(p);
    // A key seen only in the previous period keeps 0 current sessions and revenue. The first
    // non-empty name met for a key is kept.
    RevenueShare& s = by[key];
    s.key = key;
    if (s.name.empty()) s.name = name;
    (now ? s.revenue : s.previousRevenue) += p.amount;
    ++(now ? s.sessions : s.previousSessions);
  };
  for (const auto& p : current) add(p, true);
  for (const auto& p : previous) add(p, false);
  std::vector<RevenueShare> out;
  for (auto& [key, s] : by) out.push_back(std::move(s));
  // The map hands the shares over in key order, so the stable sort leaves equal revenues in key
  // order.
  std::stable_sort(out.begin(), out.end(), [](const RevenueShare& a, const RevenueShare& b) {
    if (a.revenue != b.revenue) return a.revenue > b.revenue;
    return a.previousRevenue > b.previousRevenue;
  });
  return out;
}

}  // namespace

AnalyticsReport analyticsReport(const std::vector<PlayedSession>& current, const std::vector<PlayedSession>& previous,
                                const HallDay& day, int64_t periodStart, int64_t nowMillis, int activeTables,
                                const std::vector<ActiveTable>& idle) {
  AnalyticsReport r;
  // Tables: the active ones and any other that played, counted by the caller.
  std::map<std::string, TableUse> uses;
  r.tableCount = activeTables;

  std::map<std::string, std::pair<int64_t, int64_t>> open, openBefore;
  std::map<std::string, int64_t> playedByDay, playedByDayBefore;
  // Previous plays are cut at the start of the current period, not at now.
  const int64_t previousEnd = periodStart;
  // At least one table is assumed, so a hall with no counted tables still divides by a positive
  // number.
  r.current = periodFigures(current, day, nowMillis, std::max(1, activeTables), open, playedByDay);
  r.previous = periodFigures(previous, day, previousEnd, std::max(1, activeTables), openBefore, playedByDayBefore);

  // Days exist only for dates on which a current play started, in ascending map order of the date
  // text.
  for (const auto& [date, span] : open) {
    DayUse d{date, playedByDay[date] / kMillisPerMinute, (span.second - span.first) / kMillisPerMinute, 0};
    d.utilisation = ratio(static_cast<double>(playedByDay[date]),
                          static_cast<double>(span.second - span.first) * std::max(1, activeTables));
    r.days.push_back(std::move(d));
  }

  // Open time goes back from truncated minutes to milliseconds. Table utilisation is one table's
  // played time over the hall's open time, not multiplied by the table count.
  const double openNow = static_cast<double>(r.current.openMinutes) * kMillisPerMinute;
  const double openBeforeMs = static_cast<double>(r.previous.openMinutes) * kMillisPerMinute;
  auto use = [&](const PlayedSession& p) -> TableUse& {
    TableUse& u = uses[p.tableId];
    u.tableId = p.tableId;
    // A play without a table name is labelled with the first eight characters of its table id.
    if (u.tableName.empty()) u.tableName = p.tableName.empty() ? p.tableId.substr(0, 8) : p.tableName;
    return u;
  };
  std::map<std::string, int64_t> playedMs, playedMsBefore;
  for (const auto& p : current) {
    use(p);
    playedMs[p.tableId] += countedEnd(p, nowMillis) - p.startMillis;
  }
  // Previous plays add time but create no row, so a table that played only before the period shows
  // up only when it is also active.
  for (const auto& p : previous) playedMsBefore[p.tableId] += countedEnd(p, previousEnd) - p.startMillis;
  for (const ActiveTable& t : idle)
    if (uses.find(t.id) == uses.end()) uses[t.id] = TableUse{t.id, t.name};
  for (auto& [id, u] : uses) {
    u.playedMinutes = playedMs[id] / kMillisPerMinute;
    u.utilisation = ratio(static_cast<double>(playedMs[id]), openNow);
    u.previousUtilisation = ratio(static_cast<double>(playedMsBefore[id]), openBeforeMs);
    r.tables.push_back(u);
  }
  // Ties keep the map's table id order.
  std::stable_sort(r.tables.begin(), r.tables.end(),
                   [](const TableUse& a, const TableUse& b) { return a.utilisation > b.utilisation; });

  // The heat map: table-time in play per hour cell over the time each cell
  // lasted within the period (an hour of a day that began after the period's
  // start, or one cut by now, counts by its part; a day across a change of
  // offset has 23 or 25 of them).
  std::array<std::array<double, kHeatHours>, kHeatDays> busy{}, exposed{};
  // Splits [from, to) at each local hour boundary and hands every piece to `add` with the weekday
  // and local hour. Example: local 10:45 gives a piece of 15 minutes, or less if `to` comes
  // sooner. The hall date is worked out again only once t reaches the cached start of the next
  // day.
  auto walk = [&](int64_t from, int64_t to, auto&& add) {
    // Piece by piece along the hall's local hours.
    std::string date;
    int64_t dateUntil = std::numeric_limits<int64_t>::min();
    int weekday = 0;
    for (int64_t t = from; t < to;) {
      const int64_t local = day.localMillis(t);
      const int64_t piece = std::min(to - t, (floorDiv(local, kMillisPerHour) + 1) * kMillisPerHour - local);
      if (t >= dateUntil) {
        date = day.dateOf(t);
        weekday = weekdayOf(date);
        // If the next day cannot be placed, the date is looked up again on the next piece.
        dateUntil = day.startOf(HallDay::nextDate(date)).value_or(t + piece);
      }
      const int hour = static_cast<int>(floorDiv(local, kMillisPerHour) % 24 + 24) % 24;
      // A date that weekdayOf rejects contributes to no cell.
      if (weekday >= 0) add(weekday, hour, piece);
      t += piece;
    }
  };
  // Exposure is how long each weekday-hour cell existed between the period start and now.
  walk(periodStart, nowMillis, [&](int wd, int h, int64_t ms) { exposed[wd][h] += static_cast<double>(ms); });
  // Cells add every table's time, so a heat value is the average number of tables in play. Two
  // tables busy for a whole hour give 2.
  for (const auto& p : current)
    walk(std::max(p.startMillis, periodStart), countedEnd(p, nowMillis),
         [&](int wd, int h, int64_t ms) { busy[wd][h] += static_cast<double>(ms); });
  for (int h = 0; h < kHeatHours; ++h) {
    double b = 0, e = 0;
    for (int wd = 0; wd < kHeatDays; ++wd) {
      r.heat[wd][h] = ratio(busy[wd][h], exposed[wd][h]);
      r.heatMax = std::max(r.heatMax, r.heat[wd][h]);
      b += busy[wd][h];
      e += exposed[wd][h];
    }
    // The hourly figure pools all weekdays, summing busy and exposed time before dividing.
    r.hourly[h] = ratio(b, e);
  }
  std::vector<int> hours(kHeatHours);
  for (int h = 0; h < kHeatHours; ++h) hours[h] = h;
  // The stable sort keeps the earlier hour first on ties; only hours with some play can become
  // peaks, up to kPeakHours of them.
  std::stable_sort(hours.begin(), hours.end(), [&](int a, int b) { return r.hourly[a] > r.hourly[b]; });
  for (int h : hours)
    if (r.peakHours.size() < kPeakHours && r.hourly[h] > 0) r.peakHours.push_back(h);

  r.byTariff = shares(current, previous, [](const PlayedSession& p) -> std::pair<std::string, std::string> {
    // Plays without a tariff share the empty key. A tariff id with no joined tariff row falls into
    // a nameless "?" bucket.
    if (!p.tariffId) return {"", ""};
    if (!p.tariffName) return {"?", ""};
    return {*p.tariffId, *p.tariffName};
  });
  r.byPayment = shares(current, previous, [](const PlayedSession& p) -> std::pair<std::string, std::string> {
    // Payment and table type shares carry no name, and a missing payment method becomes the empty
    // key.
    return {p.paymentMethod.value_or(""), ""};
  });
  r.byTableType = shares(current, previous, [](const PlayedSession& p) -> std::pair<std::string, std::string> {
    return {p.tableType, ""};
  });
  return r;
}

Result<AnalyticsReport> readAnalyticsReport(const DomainContext& ctx, const std::string& businessId, int days) {
  const HallDay day = ctx.day();
  const int64_t now = ctx.clock.nowMillis();
  const auto start = day.startOf(periodFirstDay(day, now, days));
  // If the hall cannot place the first day, the result is an empty report, not an error.
  if (!start) return AnalyticsReport{};
  // The previous period has the same length as the current one and ends at its start. Example:
  // when the current period began 7.25 days ago, the previous one begins 7.25 days before that. A
  // start later than now gives it zero length.
  const int64_t previousStart = *start - std::max<int64_t>(0, now - *start);
  // Sessions drive the joins (LEFT JOIN keeps them outer), so both periods are
  // one index search on (business_id, started_at), a day wide of the exact
  // start for times stored with an offset; the exact bounds are tested here.
  auto rows = ctx.db.select(
      "SELECT s.table_id, s.tariff_id, s.started_at, s.ended_at, s.duration_minutes, s.amount, s.payment_method, "
      "t.name AS table_name, t.type AS table_type, f.name AS tariff_name FROM billiard_sessions s "
      "LEFT JOIN billiard_tables t ON t.id = s.table_id LEFT JOIN billiard_tariffs f ON f.id = s.tariff_id "
      "WHERE s.business_id=? AND s.started_at >= ? AND s.ended_at IS NOT NULL",
      {businessId, isoFromMillis(previousStart - kMillisPerDay)});
  if (!rows) return rows.takeError();
  auto tables = ctx.db.select(
      "SELECT id, name FROM billiard_tables WHERE business_id=? AND is_active=1", {businessId});
  if (!tables) return tables.takeError();
  // The table count is the active tables plus any table, active or not, that played in the current
  // period.
  std::set<std::string> counted;
  std::vector<ActiveTable> active;
  for (const Row& t : *tables) {
    counted.insert(text(t, "id"));
    active.push_back({text(t, "id"), text(t, "name")});
  }

  std::vector<PlayedSession> current, previous;
  for (const Row& r : *rows) {
    const auto started = millisFromIso(text(r, "started_at"));
    const auto ended = millisFromIso(optText(r, "ended_at").value_or(""));
    // Rows with a start or end that does not parse are dropped, as are rows the day-wide text
    // margin let in before previousStart.
    if (!started || !ended || *started < previousStart) continue;
    PlayedSession p;
    p.tableId = text(r, "table_id");
    p.tableName = optText(r, "table_name").value_or("");
    p.tableType = optText(r, "table_type").value_or("");
    p.tariffId = optText(r, "tariff_id");
    p.tariffName = optText(r, "tariff_name");
    p.paymentMethod = optText(r, "payment_method");
    p.startMillis = *started;
    p.endMillis = *ended;
    // Without a stored duration, the minutes are worked out from the timestamps, truncated and
    // never negative.
    p.durationMinutes = optInteger(r, "duration_minutes").value_or(std::max<int64_t>(0, (*ended - *started) / kMillisPerMinute));
    p.amount = optNumber(r, "amount").value_or(0);
    // Each play falls in the period where it starts, even if it ends after the boundary.
    if (*started >= *start) {
      counted.insert(p.tableId);
      current.push_back(std::move(p));
    } else {
      previous.push_back(std::move(p));
    }
  }
  AnalyticsReport report =
      analyticsReport(current, previous, day, *start, now, static_cast<int>(counted.size()), active);
  // No-shows fall in [previousStart, now) by text comparison, and each is counted in the period
  // where its reserved time falls.
  auto noShows = ctx.db.select(
      "SELECT reserved_from FROM billiard_reservations WHERE business_id=? AND status='no_show' AND reserved_from >= ? "
      "AND reserved_from < ?",
      {businessId, isoFromMillis(previousStart), isoFromMillis(now)});
  if (!noShows) return noShows.takeError();
  for (const Row& r : *noShows) {
    const auto from = millisFromIso(text(r, "reserved_from"));
    if (!from) continue;
    ++(*from >= *start ? report.current.noShows : report.previous.noShows);
  }
  // Unlike the no-show bounds, this upper bound includes now.
  auto seated = ctx.db.select(
      "SELECT seated_at, wait_minutes FROM billiard_waitlist WHERE business_id=? AND status='seated' AND seated_at >= "
      "? "
      "AND seated_at <= ?",
      {businessId, isoFromMillis(previousStart), isoFromMillis(now)});
  if (!seated) return seated.takeError();
  int64_t waited[2] = {0, 0};
  for (const Row& r : *seated) {
    const auto at = millisFromIso(text(r, "seated_at"));
    if (!at) continue;
    const bool current = *at >= *start;
    ++(current ? report.current.seatedParties : report.previous.seatedParties);
    // A negative or missing wait adds 0, but the party still counts in the average.
    waited[current ? 0 : 1] += std::max<int64_t>(0, optInteger(r, "wait_minutes").value_or(0));
  }
  // Integer mean rounded half up: a sum of 7 over 2 parties gives (7 + 1) / 2 = 4.
  auto mean = [](int64_t sum, int64_t n) { return n ? (sum + n / 2) / n : int64_t{0}; };
  report.current.averageWaitMinutes = mean(waited[0], report.current.seatedParties);
  report.previous.averageWaitMinutes = mean(waited[1], report.previous.seatedParties);
  return report;
}

}  // namespace kivora::domain
