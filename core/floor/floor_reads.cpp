/*
 * FloorReads feeds the floor screens from a shared read cache whose keys are JSON arrays that
 * start with a read name and the business id. load asks the cache for every list the screen needs,
 * in one of four modes: plain reads of what is in use, reads of marked keys only, or reloads of
 * just the keys tied to one of the two timers that start sets up. The accessors only peek at the
 * cache and fall back to an empty list, zero or null when the scope is not ready or nothing is
 * cached yet. History lists are tracked by recency and trimmed, and the refresh calls invalidate
 * keys so the cache's listeners read again.
 */
#include "core/floor/floor_reads.h"

#include "core/domain/conflicts.h"
#include "core/domain/rate_rules.h"
#include "core/domain/reports.h"
#include "core/domain/reservations.h"
#include "core/domain/tables.h"
#include "core/domain/tariffs.h"
#include "core/domain/waitlist.h"

namespace kivora {

namespace d = domain;

namespace {

// Each name is the first element of its cache keys; kSessions also heads the history and conflict
// keys.
constexpr const char* kTables = "billiard_tables";
constexpr const char* kDashboard = "billiard_dashboard";
constexpr const char* kTariffs = "billiard_tariffs";
constexpr const char* kRateRules = "billiard_rate_rules";
constexpr const char* kSessions = "billiard_sessions";
constexpr const char* kReservations = "billiard_reservations";
constexpr const char* kWaitlist = "billiard_waitlist";
constexpr const char* kDailyRevenue = "billiard_daily_revenue";
constexpr const char* kTableRevenue = "billiard_table_revenue";
constexpr const char* kAnalyticsReport = "billiard_analytics_report";
// Under the sessions: every change that makes or resolves a conflict writes
// the play (an end, a void, a kept pair), so a change of the sessions reads
// it again; the tables' timer catches the rest.
constexpr const char* kConflictsPart = "conflicts";

// A function-local static outlives every call, so the accessors can return a const reference even
// when the cache holds nothing.
template <class T>
const std::vector<T>& emptyList() {
  static const std::vector<T> empty;
  return empty;
}

// Reads need no light, sync or toast: a plain context.
d::DomainContext readContext(Database& db, const Clock& clock, Random& random, Log& log,
                             const d::HallDaySettings& hallDay) {
  // The four null slots stay empty here; only the database, clock, random, log and hall-day
  // settings are passed through.
  return d::DomainContext{db, clock, random, log, nullptr, nullptr, nullptr, nullptr, hallDay};
}

// The first pages of one filter with its summary, in one read.
Result<FloorReads::HistoryRead> readHistory(const d::DomainContext& ctx, const std::string& biz,
                                            const d::HistoryFilter& filter, int pages) {
  FloorReads::HistoryRead out;
  // One row past the limit is asked for to learn whether more exist: if kHistoryLimit were 50 and
  // pages 2, limit is 100 and 101 rows are read; when 101 come back, more is set and the extra row
  // dropped.
  const int limit = pages * d::kHistoryLimit;
  auto rows = d::historyPage(ctx, biz, filter, std::nullopt, limit + 1);
  if (!rows) return rows.takeError();
  out.more = static_cast<int>(rows->size()) > limit;
  if (out.more) rows->pop_back();
  out.sessions = std::move(*rows);
  auto summary = d::historySummary(ctx, biz, filter);
  if (!summary) return summary.takeError();
  out.summary = *summary;
  // When the summary counts no rows, hasHistory tells a filter that matched nothing apart from a
  // business with no history at all.
  auto any = out.summary.count > 0 ? Result<bool>(true) : d::hasHistory(ctx, biz);
  if (!any) return any.takeError();
  out.any = *any;
  return out;
}

}  // namespace

FloorReads::FloorReads(Store& store, AuthStore& auth, Clock& clock, Timers& timers, Random& random, Log& log,
                       ReadCache& cache)
    : store_(store), auth_(auth), clock_(clock), timers_(timers), random_(random), log_(log), cache_(cache) {}

// Clearing the timers here means no interval keeps calling tick after these reads are gone.
FloorReads::~FloorReads() { stop(); }

// The scope is worked out on every call from the auth state and database readiness, so every
// accessor follows a sign-out or a change of business.
BusinessScope FloorReads::scope() const { return businessScope(auth_.state(), store_.dbReady()); }

// The business id in each key keeps one business's data from being served to another.
Json FloorReads::key(const char* name) const { return Json::array({name, scope().businessId}); }
Json FloorReads::key(const char* name, int days) const { return Json::array({name, scope().businessId, days}); }
// Filter and page count are both in the key, so each pair gets its own cache entry; its dumped
// text is also the id kept in historyKeys_.
Json FloorReads::historyKey(const d::HistoryFilter& filter, int pages) const {
  return Json::array({kSessions, scope().businessId, "history", filter.toJson(), pages});
}

// Returns without reading anything when the scope is not ready or the database cannot be had; each
// fetch captures the context and business id by value.
void FloorReads::load(Mode mode, const Needs& needs) {
  const BusinessScope sc = scope();
  if (!sc.ready) return;
  auto db = store_.database();
  if (!db) return;
  const d::DomainContext ctx = readContext(**db, clock_, random_, log_, hallDay_);
  const std::string biz = sc.businessId;
  ReadCache& cache = cache_;

  // `tick` names the timer a read belongs to, if any.
  auto use = [&cache, mode]<class T>(const Json& k, std::optional<Mode> tick, std::function<Result<T>()> fetch) {
    // With TablesTick, only reads tagged TablesTick reload (tables, dashboard, conflicts,
    // waitlist); reservations wait for ReservationsTick, and reads tagged with no tick never
    // reload on a timer.
    switch (mode) {
      case Mode::InUse: cache.read<T>(k, std::move(fetch)); break;
      case Mode::Marked: cache.readIfMarked<T>(k, std::move(fetch)); break;
      case Mode::TablesTick:
      case Mode::ReservationsTick:
        if (tick == mode) cache.reload<T>(k, std::move(fetch));
        break;
    }
  };
  using Tables = std::vector<d::BilliardTable>;
  using Tariffs = std::vector<d::BilliardTariff>;
  using RateRules = std::vector<d::RateRule>;
  using Reservations = std::vector<d::BilliardReservation>;
  use(key(kTables), Mode::TablesTick,
      std::function<Result<Tables>()>([ctx, biz] { return d::listFloorTables(ctx, biz); }));
  use(key(kDashboard), Mode::TablesTick,
      std::function<Result<d::DashboardStats>()>([ctx, biz] { return d::dashboardStats(ctx, biz); }));
  use(key(kTariffs), std::nullopt, std::function<Result<Tariffs>()>([ctx, biz] { return d::listTariffs(ctx, biz); }));
  use(key(kRateRules), std::nullopt,
      std::function<Result<RateRules>()>([ctx, biz] { return d::listRateRules(ctx, biz); }));
  // Conflicts are read from the database alone, without the rest of the context.
  use(conflictsKey(), Mode::TablesTick,
      std::function<Result<d::Conflicts>()>([ctx, biz] { return d::findConflicts(ctx.db, biz); }));
  use(key(kReservations), Mode::ReservationsTick,
      std::function<Result<Reservations>()>([ctx, biz] { return d::listUpcomingReservations(ctx, biz); }));
  use(key(kWaitlist), Mode::TablesTick,
      std::function<Result<std::vector<d::WaitlistEntry>>()>([ctx, biz] { return d::listWaitlist(ctx, biz); }));
  // The third element "archived" separates this list from the live tables; archivedTables builds
  // the same key.
  if (needs.archivedTables)
    use(Json::array({kTables, biz, "archived"}), std::nullopt,
        std::function<Result<Tables>()>([ctx, biz] { return d::listArchivedTables(ctx, biz); }));
  // Holds this call's history keys, so the trim below never forgets a list the screen still uses.
  std::set<std::string> inUse;
  for (const auto& need : needs.histories) {
    const Json k = historyKey(need.filter, need.pages);
    inUse.insert(k.dump());
    // Most recently used last.
    std::erase(historyKeys_, k.dump());
    historyKeys_.push_back(k.dump());
    use(k, std::nullopt, std::function<Result<HistoryRead>()>([ctx, biz, filter = need.filter, pages = need.pages] {
          return readHistory(ctx, biz, filter, pages);
        }));
  }
  // Paging through a year or trying filter after filter keeps only the few
  // lists used last (a page coming back to the tab still finds its own).
  for (auto it = historyKeys_.begin(); historyKeys_.size() > kKeptHistories && it != historyKeys_.end();) {
    if (inUse.count(*it)) {
      ++it;
      continue;
    }
    // The key is parsed back from its dumped text to drop the cache entry itself.
    cache_.forget(Json::parse(*it));
    it = historyKeys_.erase(it);
  }
  // Each requested span of days gets its own three reads, keyed by the day count.
  for (int days : needs.analyticsDays) {
    use(key(kDailyRevenue, days), std::nullopt, std::function<Result<std::vector<d::DayRevenue>>()>([ctx, biz, days] {
          return d::dailyRevenue(ctx, biz, days);
        }));
    use(key(kTableRevenue, days), std::nullopt, std::function<Result<std::vector<d::TableRevenue>>()>([ctx, biz, days] {
          return d::tableRevenue(ctx, biz, days);
        }));
    use(key(kAnalyticsReport, days), std::nullopt, std::function<Result<d::AnalyticsReport>()>([ctx, biz, days] {
          return d::readAnalyticsReport(ctx, biz, days);
        }));
  }
}

void FloorReads::start(std::function<void(Mode)> tick) {
  // Stopping first keeps a second start from leaving the earlier intervals running.
  stop();
  // The callback is handed the mode of the timer that fired.
  tablesTimer_ = timers_.setInterval(kTablesRereadMillis, [tick] { tick(Mode::TablesTick); });
  reservationsTimer_ = timers_.setInterval(kReservationsRereadMillis, [tick] { tick(Mode::ReservationsTick); });
}

void FloorReads::stop() {
  if (tablesTimer_) timers_.clear(tablesTimer_);
  if (reservationsTimer_) timers_.clear(reservationsTimer_);
  // Zero marks no timer, so a later stop clears nothing twice.
  tablesTimer_ = reservationsTimer_ = 0;
}

void FloorReads::refreshFloor() {
  // Each of these tells the cache's listeners, which read what is in use.
  cache_.invalidate(Json::array({kTables}));
  cache_.invalidate(Json::array({kSessions}));
  cache_.invalidate(Json::array({kDashboard}));
  cache_.invalidate(Json::array({kReservations}));
  cache_.invalidate(Json::array({kWaitlist}));
}

// Unlike refreshFloor, this touches only the current business's tables key.
void FloorReads::refreshTables() { cache_.invalidate(key(kTables)); }

Json FloorReads::conflictsKey() const { return Json::array({kSessions, scope().businessId, kConflictsPart}); }

const d::Conflicts& FloorReads::conflicts() const {
  static const d::Conflicts kNone;
  // Not ready and not yet read both give the shared empty conflicts.
  if (!scope().ready) return kNone;
  auto* c = cache_.peek<d::Conflicts>(conflictsKey());
  return c ? *c : kNone;
}
void FloorReads::refreshTariffs() { cache_.invalidate(key(kTariffs)); }

const std::vector<d::BilliardTable>& FloorReads::tables() const {
  if (!scope().ready) return emptyList<d::BilliardTable>();
  auto* v = cache_.peek<std::vector<d::BilliardTable>>(key(kTables));
  return v ? *v : emptyList<d::BilliardTable>();
}

const std::vector<d::BilliardTable>* FloorReads::archivedTables() const {
  if (!scope().ready) return nullptr;
  return cache_.peek<std::vector<d::BilliardTable>>(Json::array({kTables, scope().businessId, "archived"}));
}

const std::vector<d::BilliardTariff>& FloorReads::tariffs() const {
  if (!scope().ready) return emptyList<d::BilliardTariff>();
  auto* v = cache_.peek<std::vector<d::BilliardTariff>>(key(kTariffs));
  return v ? *v : emptyList<d::BilliardTariff>();
}

d::HallPricing FloorReads::pricing() const {
  // The pricing settings are always returned; rate rules are copied in only once they are cached.
  d::HallPricing out{pricingSettings_, {}};
  if (!scope().ready) return out;
  if (auto* rules = cache_.peek<std::vector<d::RateRule>>(key(kRateRules))) out.rules = *rules;
  return out;
}

const std::vector<d::BilliardReservation>& FloorReads::reservations() const {
  if (!scope().ready) return emptyList<d::BilliardReservation>();
  auto* v = cache_.peek<std::vector<d::BilliardReservation>>(key(kReservations));
  return v ? *v : emptyList<d::BilliardReservation>();
}

const std::vector<d::WaitlistEntry>& FloorReads::waitlist() const {
  if (!scope().ready) return emptyList<d::WaitlistEntry>();
  auto* v = cache_.peek<std::vector<d::WaitlistEntry>>(key(kWaitlist));
  return v ? *v : emptyList<d::WaitlistEntry>();
}

std::optional<d::WaitlistEntry> FloorReads::waitingParty(const std::string& id) const {
  // A linear scan over the cached waitlist; nothing is found before it loads.
  for (const auto& e : waitlist())
    if (e.id == id) return e;
  return std::nullopt;
}

const FloorReads::HistoryRead* FloorReads::history(const d::HistoryFilter& filter, int pages) const {
  // Null means not ready or not read yet, which callers can tell apart from an empty history.
  return scope().ready ? cache_.peek<HistoryRead>(historyKey(filter, pages)) : nullptr;
}

double FloorReads::todayRevenue() const {
  // Zero both before the dashboard loads and when nothing was earned today.
  if (!scope().ready) return 0;
  auto* stats = cache_.peek<d::DashboardStats>(key(kDashboard));
  return stats ? stats->todayRevenue : 0;
}

const std::vector<d::DayRevenue>* FloorReads::dailyRevenue(int days) const {
  return scope().ready ? cache_.peek<std::vector<d::DayRevenue>>(key(kDailyRevenue, days)) : nullptr;
}

const d::AnalyticsReport* FloorReads::analyticsReport(int days) const {
  return scope().ready ? cache_.peek<d::AnalyticsReport>(key(kAnalyticsReport, days)) : nullptr;
}

const std::vector<d::TableRevenue>* FloorReads::tableRevenue(int days) const {
  return scope().ready ? cache_.peek<std::vector<d::TableRevenue>>(key(kTableRevenue, days)) : nullptr;
}

// Peeks without a type, so any cached entry under the key counts as loaded.
bool FloorReads::loaded(const Json& k) const { return scope().ready && cache_.peek(k) != nullptr; }
bool FloorReads::tablesLoaded() const { return loaded(key(kTables)); }
bool FloorReads::dashboardLoaded() const { return loaded(key(kDashboard)); }
bool FloorReads::tariffsLoaded() const { return loaded(key(kTariffs)); }
bool FloorReads::reservationsLoaded() const { return loaded(key(kReservations)); }

std::optional<d::BilliardTable> FloorReads::table(const std::string& id) const {
  // Searches only the live tables, not the archived list.
  for (const auto& t : tables())
    if (t.id == id) return t;
  return std::nullopt;
}

std::optional<d::BilliardReservation> FloorReads::reservation(const std::string& id) const {
  for (const auto& r : reservations())
    if (r.id == id) return r;
  return std::nullopt;
}

Status FloorReads::withReadContext(const std::function<Status(const d::DomainContext&)>& op) {
  // Fails with "not ready" or the database error without calling op; otherwise op runs against a
  // fresh plain read context.
  if (!scope().ready) return fail("not ready");
  auto db = store_.database();
  if (!db) return db.takeError();
  return op(readContext(**db, clock_, random_, log_, hallDay_));
}

}  // namespace kivora
