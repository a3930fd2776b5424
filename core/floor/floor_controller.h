// The floor controller: the one owner of the floor page's state. It keeps the
// page's reads fresh behind the read cache, holds the active tab and the open
// dialog, turns every operator action into the hall's operations, and tells
// the operator how each ended (toast, re-read, dialog closed or left open).
// It also raises the expiry alert (chime + warning) when the timer display of
// a playing card reports that the scheduled end has come.
//
// The screens render snapshot() and call the actions; they never write the
// database themselves. Actions take ids and look the records up in the floor's
// reads as last loaded. Every action answers through its optional `done` once
// the operation (and any light switch it makes) has settled; the operator sees
// the outcome through the toasts, so callers need not show `done`'s error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/account/auth_store.h"
#include "core/cloud/sync_store.h"
#include "core/domain/context.h"
#include "core/domain/records.h"
#include "core/domain/reports.h"
#include "core/domain/reservations.h"
#include "core/domain/tables.h"
#include "core/domain/tariffs.h"
#include "core/floor/read_cache.h"
#include "core/floor/toast_store.h"
#include "core/i18n/i18n.h"
#include "core/platform/clock.h"
#include "core/platform/light_bridge.h"
#include "core/platform/log.h"
#include "core/platform/random.h"
#include "core/platform/timers.h"
#include "core/store/store.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kivora {

// Everything the controller works with. References must outlive it.
struct FloorDeps {
  Store& store;  // the database handle and its ready flag
  AuthStore& auth;
  Clock& clock;
  Timers& timers;
  Random& random;
  Log& log;
  ReadCache& cache;    // shared: sync marks tables stale through it
  ToastStore& toasts;  // shared with the rest of the interface
  // The current locale: toast texts are made in it at the moment of the toast.
  const I18n& i18n;
  SyncStore* sync = nullptr;     // none: changes stay local
  LightBridge* light = nullptr;  // none: no relay control (browser build)
};

// Floor tabs, in the tab bar's order.
inline constexpr const char* kFloorTabs[] = {"tables", "reservations", "history", "analytics", "settings"};

// What the arrival flow hands to the start dialog.
struct StartPrefill {
  std::optional<std::string> tariffId;
  std::string note;
};

// The start dialog's choices: a tariff (fixed time; the core works out the
// scheduled end on its own clock) or unlimited play (with the tariff of the
// estimate, if any).
struct StartRequest {
  std::string tableId;
  std::optional<std::string> tariffId;
  bool isUnlimited = false;
  std::optional<std::string> note;  // trimmed; empty counts as none
};

// The end dialog's choices; the controller adds the business and table name,
// and the operation the minutes played.
struct EndRequest {
  std::string sessionId;
  std::string tableId;
  std::string amountField;  // the amount as typed
  std::string paymentMethod = "cash";
  std::optional<std::string> note;  // none keeps the note given at the start
};

class FloorController {
 public:
  using Done = std::function<void(Status)>;
  using StateListener = std::function<void(const Json& snapshot)>;
  using ChimeListener = std::function<void()>;

  // Re-read periods while the page is shown.
  static constexpr int64_t kTablesRereadMillis = 30'000;  // tables and daily summary
  static constexpr int64_t kReservationsRereadMillis = 60'000;
  static constexpr int64_t kExpiryToastMillis = 6000;
  // Figures that move with the clock (the end dialog's minutes, running
  // estimates) are worked out again this often while the page is shown; a
  // snapshot goes out only when one of them changed.
  static constexpr int64_t kClockTickMillis = 5000;

  explicit FloorController(FloorDeps deps);
  ~FloorController();
  FloorController(const FloorController&) = delete;
  FloorController& operator=(const FloorController&) = delete;

  // --- page lifecycle
  // The page appears: state back to its initial values, reads start (once
  // the business scope is ready) with their re-read timers.
  void show();
  // The page goes: re-read timers stop. The cache keeps what it read.
  void hide();
  bool shown() const { return shown_; }
  // The database ready flag changed (account changes are followed on their own).
  void scopeChanged();
  // The window regained focus or the network came back: entries in use that
  // are older than 30 s are read again.
  void revalidate();
  // A change to this SQL table arrived from elsewhere (sync): its reads are
  // marked stale and those in use read again.
  void invalidateTable(const std::string& tableName) { deps_.cache.invalidateTable(tableName); }

  // --- page state
  Status setActiveTab(const std::string& tab);
  // 7, 30 or 90.
  Status setAnalyticsDays(int days);
  // The History tab's filter: {tableId, paymentMethod, fromDate, toDate};
  // missing members take their initial value. Reset when the tab is shown anew.
  void setHistoryFilter(const Json& filter);

  // --- dialogs (no database work). Unknown ids fail without a change.
  Status openStartSession(const std::string& tableId, std::optional<StartPrefill> prefill = std::nullopt);
  Status openEndSession(const std::string& tableId);
  Status openTransferDialog(const std::string& tableId);
  Status openTableSettings(const std::string& tableId);
  Status openReservationDialog(const std::optional<std::string>& tableId,
                               const std::optional<std::string>& reservationId);
  void openCreateTable();
  void closeDialog();

  // --- actions
  void startSession(const StartRequest& request, Done done = nullptr);
  void endSession(const EndRequest& request, Done done = nullptr);
  // The table's running session; nothing when it has none.
  void extendSession(const std::string& tableId, int64_t minutes, Done done = nullptr);
  // From the table in play to the target; nothing when the first has no session.
  void transferSession(const std::string& tableId, const std::string& targetTableId, Done done = nullptr);
  void toggleLight(const std::string& tableId, Done done = nullptr);
  void createTable(const std::string& name, const std::string& type, Done done = nullptr);
  void updateTable(const std::string& tableId, const domain::TablePatch& patch, Done done = nullptr);
  void markTableReady(const std::string& tableId, Done done = nullptr);
  void deleteTable(const std::string& tableId, Done done = nullptr);
  // The business id is the current one whatever `tariff` holds.
  void upsertTariff(domain::TariffInput tariff, Done done = nullptr);
  // The tariff editor's add button: the next free duration, named in the
  // current language, price 500, last in order.
  void addTariff(Done done = nullptr);
  // Save of a tariff row's inline edit, with the fields as typed.
  void saveTariffEdit(const std::string& tariffId, const std::string& nameField, const std::string& minutesField,
                      const std::string& priceField, Done done = nullptr);
  void deleteTariff(const std::string& tariffId, Done done = nullptr);
  void createReservation(domain::ReservationRequest request, Done done = nullptr);
  void updateReservation(const std::string& reservationId, const domain::ReservationPatch& patch, Done done = nullptr);
  // With an id: update with all eight fields of the request; without: create.
  void saveReservation(domain::ReservationRequest request, const std::optional<std::string>& id, Done done = nullptr);
  void cancelReservation(const std::string& reservationId, Done done = nullptr);
  // Cancels the table's next booking (if any) and frees a `reserved` table.
  void cancelTableReservation(const std::string& tableId, Done done = nullptr);
  // The reservation list's arrival button.
  void arriveReservation(const std::string& reservationId, Done done = nullptr);
  // The timer display of a playing card reached the scheduled end: chime and
  // a warning toast for 6 s. The display calls it once per display and again
  // after the end moves; every call raises the alert.
  Status notifySessionExpired(const std::string& tableId);
  // The History tab's export: {fileName, mediaType, text} of the filtered list.
  Result<Json> exportCsv(const Json& filter);

  // --- what the page shows (see docs/floor.md)
  Json snapshot() const;
  int subscribe(StateListener listener);
  void unsubscribe(int handle);
  int onChime(ChimeListener listener);
  void offChime(int handle);

  // The reads as last loaded (empty until loaded or while not ready).
  const std::vector<domain::BilliardTable>& tables() const;
  const std::vector<domain::BilliardTariff>& tariffs() const;
  const std::vector<domain::BilliardReservation>& reservations() const;

 private:
  struct Busy {
    int starting = 0, ending = 0, transferring = 0;
  };
  // Holds publication back while several changes are made at once.
  class Batch;

  BusinessScope scope() const;
  std::optional<domain::DomainContext> context();
  Json key(const char* name) const;
  Json key(const char* name, int days) const;
  // Which reads to make: those in use, by the cache's 30 s freshness (the page
  // or a tab appears); those in use that were marked stale (an invalidation);
  // or one timer's own reads, whatever their age.
  enum class ReadMode { InUse, Marked, TablesTick, ReservationsTick };
  void loadReads(ReadMode mode);
  void refreshFloor();
  void startTimers();
  void stopTimers();
  void resetState();
  void publish();

  std::optional<domain::BilliardTable> floorTable(const std::string& id) const;
  std::optional<domain::BilliardReservation> findReservation(const std::string& id) const;
  const std::vector<domain::BilliardSession>& history() const;

  std::string text(std::string_view key, std::initializer_list<i18n::Param> params = {}) const;
  void toastError(const std::string& message);
  void notReady(const Done& done);
  void finish(const Done& done, Status status);
  // An action's two endings: the error toast with the error's text, or the
  // floor re-read with its success toast.
  void failAction(const Done& done, Status status);
  void succeedAction(const Done& done, const char* toastKey);
  void switchLight(const domain::DomainContext& ctx, const std::optional<domain::BilliardTable>& table, bool on,
                   std::function<void()> then);
  std::function<void()> guarded(std::function<void()> fn);

  // Actions of the table settings, shared by update and mark-ready.
  void runReservationSave(std::function<Status(const domain::DomainContext&)> op, Done done);
  void runTariffSave(std::function<Result<std::string>(const domain::DomainContext&)> op, Done done);

  Json tableJson(const domain::BilliardTable& t, int64_t now) const;
  void refreshEndOffer();

  FloorDeps deps_;
  bool shown_ = false;
  std::string businessId_;  // the scope the reads were last made for

  std::string activeTab_ = "tables";
  int analyticsDays_ = 30;
  std::optional<std::string> dialogMode_;
  std::optional<domain::BilliardTable> selectedTable_;
  std::optional<domain::BilliardReservation> editingReservation_;
  std::optional<domain::BilliardTable> editingTableSettings_;
  std::optional<StartPrefill> startPrefill_;
  domain::HistoryFilter historyFilter_;
  // The amount the end dialog offers, fixed when it opens; computed again only
  // when the session's start or tariff changes while it is open.
  std::optional<double> endOffer_;
  std::string endOfferBasis_;
  Busy busy_;

  TimerId tablesTimer_ = 0;
  TimerId reservationsTimer_ = 0;
  TimerId clockTimer_ = 0;
  int cacheListener_ = 0;
  int authListener_ = 0;
  int batchDepth_ = 0;
  bool dirty_ = false;
  Json published_;

  int nextListener_ = 1;
  std::vector<std::pair<int, StateListener>> stateListeners_;
  std::vector<std::pair<int, ChimeListener>> chimeListeners_;
  // Completions of light commands may arrive after the controller is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kivora
