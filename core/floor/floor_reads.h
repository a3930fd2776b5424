// The floor's shared reads: what every page of the floor shows, read through
// the read cache under keys that begin with the SQL table or view name, and
// the re-read timers that keep them fresh while at least one page shows the
// floor. Which of the optional reads are in use (the history, the revenue of
// N days) is the union of what the shown pages need.
//
// Keys: ["billiard_tables", biz], ["billiard_dashboard", biz],
// ["billiard_tariffs", biz], ["billiard_rate_rules", biz], ["billiard_reservations", biz],
// ["billiard_waitlist", biz],
// ["billiard_tables", biz, "archived"], ["billiard_sessions", biz, "history", filter, pages],
// ["billiard_daily_revenue", biz, days],
// ["billiard_table_revenue", biz, days], ["billiard_sessions", biz, "conflicts"].
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/account/auth_store.h"
#include "core/domain/conflicts.h"
#include "core/domain/context.h"
#include "core/domain/records.h"
#include "core/domain/reports.h"
#include "core/domain/waitlist.h"
#include "core/platform/clock.h"
#include "core/platform/log.h"
#include "core/platform/random.h"
#include "core/platform/timers.h"
#include "core/store/read_cache.h"
#include "core/store/store.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kivora {

class FloorReads {
 public:
  // Re-read periods while the floor is shown.
  static constexpr int64_t kTablesRereadMillis = 30'000;  // tables and daily summary
  static constexpr int64_t kReservationsRereadMillis = 60'000;

  // Which reads to make: those in use, by the cache's 30 s freshness (a page
  // or a tab appears); those in use that were marked stale (an invalidation);
  // or one timer's own reads, whatever their age.
  enum class Mode { InUse, Marked, TablesTick, ReservationsTick };

  // One page's history: its filter and how many pages it has opened.
  struct HistoryNeed {
    domain::HistoryFilter filter;
    int pages = 1;
  };
  // The optional reads the shown pages use.
  struct Needs {
    std::vector<HistoryNeed> histories;
    std::set<int> analyticsDays;
    bool archivedTables = false;  // the Settings tab's list of tables off the floor
  };
  // What the History tab shows for one filter: its first `pages` pages, the
  // filter's count and sum, and whether the business has any history at all.
  struct HistoryRead {
    std::vector<domain::BilliardSession> sessions;
    bool more = false;  // sessions beyond the pages read
    domain::HistorySummary summary;
    bool any = false;
  };

  FloorReads(Store& store, AuthStore& auth, Clock& clock, Timers& timers, Random& random, Log& log, ReadCache& cache);
  ~FloorReads();
  FloorReads(const FloorReads&) = delete;
  FloorReads& operator=(const FloorReads&) = delete;

  BusinessScope scope() const;
  Json key(const char* name) const;
  Json key(const char* name, int days) const;
  Json historyKey(const domain::HistoryFilter& filter, int pages) const;

  // The hall's day for every read from now on (the caller marks the reads stale).
  void setHallDay(domain::HallDaySettings settings) { hallDay_ = std::move(settings); }
  const domain::HallDaySettings& hallDay() const { return hallDay_; }
  // How the hall bills: the settings for the estimates, offers and starts
  // from now on, with the hall's rate rules as last read.
  void setPricingSettings(domain::PricingSettings settings) { pricingSettings_ = std::move(settings); }
  domain::HallPricing pricing() const;

  // Makes the reads `mode` asks for. Nothing while the scope is not ready.
  void load(Mode mode, const Needs& needs);
  // Starts (or restarts) the two re-read timers; each tick calls `tick` with
  // its mode. stop() ends them.
  void start(std::function<void(Mode)> tick);
  void stop();

  // After a change on the floor: the tables, history, daily summary and
  // reservations are marked stale (the cache's listeners read those in use).
  void refreshFloor();
  void refreshTables();
  void refreshTariffs();

  // The reads as last loaded (empty until loaded or while not ready).
  const std::vector<domain::BilliardTable>& tables() const;
  const std::vector<domain::BilliardTariff>& tariffs() const;
  // Null until loaded.
  const std::vector<domain::BilliardTable>* archivedTables() const;
  const std::vector<domain::BilliardReservation>& reservations() const;
  // The parties waiting, in the order they came.
  const std::vector<domain::WaitlistEntry>& waitlist() const;
  std::optional<domain::WaitlistEntry> waitingParty(const std::string& id) const;
  // Null until loaded.
  const HistoryRead* history(const domain::HistoryFilter& filter, int pages) const;
  // Plays paid twice and tables played twice (none until loaded).
  const domain::Conflicts& conflicts() const;
  Json conflictsKey() const;
  double todayRevenue() const;
  // Null until loaded.
  const std::vector<domain::DayRevenue>* dailyRevenue(int days) const;
  const std::vector<domain::TableRevenue>* tableRevenue(int days) const;
  const domain::AnalyticsReport* analyticsReport(int days) const;
  bool loaded(const Json& key) const;
  bool tablesLoaded() const;
  bool dashboardLoaded() const;
  bool tariffsLoaded() const;
  bool reservationsLoaded() const;

  std::optional<domain::BilliardTable> table(const std::string& id) const;
  std::optional<domain::BilliardReservation> reservation(const std::string& id) const;

  // Runs `op` with a read context on the database (the export walks the
  // history with it); fails while the scope is not ready.
  Status withReadContext(const std::function<Status(const domain::DomainContext&)>& op);

 private:
  Store& store_;
  AuthStore& auth_;
  Clock& clock_;
  Timers& timers_;
  Random& random_;
  Log& log_;
  ReadCache& cache_;
  TimerId tablesTimer_ = 0;
  TimerId reservationsTimer_ = 0;
  domain::HallDaySettings hallDay_;
  domain::PricingSettings pricingSettings_;
  // History entries in the cache, least recently used first; beyond
  // kKeptHistories the oldest are dropped.
  static constexpr size_t kKeptHistories = 4;
  std::vector<std::string> historyKeys_;
};

}  // namespace kivora
