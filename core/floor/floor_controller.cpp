#include "core/floor/floor_controller.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "core/domain/form_input.h"
#include "core/domain/sessions.h"
#include "core/util/time.h"

namespace kivora {

namespace d = domain;

namespace {

constexpr const char* kTables = "billiard_tables";
constexpr const char* kDashboard = "billiard_dashboard";
constexpr const char* kTariffs = "billiard_tariffs";
constexpr const char* kSessions = "billiard_sessions";
constexpr const char* kReservations = "billiard_reservations";
constexpr const char* kDailyRevenue = "billiard_daily_revenue";
constexpr const char* kTableRevenue = "billiard_table_revenue";

constexpr const char* kNotReady = "No business is open on this device yet";

template <class T>
const std::vector<T>& emptyList() {
  static const std::vector<T> empty;
  return empty;
}

template <class T>
Json listJson(const std::vector<T>& items) {
  Json out = Json::array();
  for (const T& item : items) out.push_back(item.toJson());
  return out;
}

std::optional<std::string> noteOrNone(const std::optional<std::string>& note) {
  if (!note) return std::nullopt;
  return d::trimmedOrNone(*note);
}

// Reads need no light, sync or toast: a plain context.
d::DomainContext readContext(Database& db, const Clock& clock, Random& random, Log& log) {
  return d::DomainContext{db, clock, random, log, nullptr, nullptr, nullptr, nullptr};
}

bool isEmptyText(const std::optional<std::string>& v) { return !v || d::trim(*v).empty(); }

}  // namespace

// Publication waits until the outermost batch ends, so one action that
// re-reads, closes its dialog and toasts sends one snapshot.
class FloorController::Batch {
 public:
  explicit Batch(FloorController& c) : c_(c) { ++c_.batchDepth_; }
  ~Batch() {
    if (--c_.batchDepth_ == 0 && c_.dirty_) c_.publish();
  }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

 private:
  FloorController& c_;
};

FloorController::FloorController(FloorDeps deps) : deps_(std::move(deps)) {
  businessId_ = scope().businessId;
  cacheListener_ = deps_.cache.subscribe([this] {
    Batch b(*this);
    loadReads(ReadMode::Marked);
    publish();
  });
  authListener_ = deps_.auth.subscribe([this](const AuthState&) { scopeChanged(); });
}

FloorController::~FloorController() {
  *alive_ = false;
  stopTimers();
  deps_.cache.unsubscribe(cacheListener_);
  deps_.auth.unsubscribe(authListener_);
}

// --- scope and reads

BusinessScope FloorController::scope() const { return businessScope(deps_.auth.state(), deps_.store.dbReady()); }

std::optional<d::DomainContext> FloorController::context() {
  if (!scope().ready) return std::nullopt;
  auto db = deps_.store.database();
  if (!db) return std::nullopt;
  std::weak_ptr<bool> alive = alive_;
  return d::DomainContext{**db,
                          deps_.clock,
                          deps_.random,
                          deps_.log,
                          deps_.sync,
                          deps_.light,
                          &deps_.auth,
                          [this, alive](const std::string& tableName, const std::string& error) {
                            auto live = alive.lock();
                            if (!live || !*live) return;
                            toastError(text("billiard.toast.lightError", {{"table", tableName}, {"error", error}}));
                          }};
}

Json FloorController::key(const char* name) const { return Json::array({name, scope().businessId}); }
Json FloorController::key(const char* name, int days) const { return Json::array({name, scope().businessId, days}); }

void FloorController::loadReads(ReadMode mode) {
  if (!shown_) return;
  const BusinessScope sc = scope();
  if (!sc.ready) return;
  auto db = deps_.store.database();
  if (!db) return;
  const d::DomainContext ctx = readContext(**db, deps_.clock, deps_.random, deps_.log);
  const std::string biz = sc.businessId;
  ReadCache& cache = deps_.cache;

  // `tick` names the timer a read belongs to, if any.
  auto use = [&cache, mode]<class T>(const Json& k, std::optional<ReadMode> tick, std::function<Result<T>()> fetch) {
    switch (mode) {
      case ReadMode::InUse: cache.read<T>(k, std::move(fetch)); break;
      case ReadMode::Marked: cache.readIfMarked<T>(k, std::move(fetch)); break;
      case ReadMode::TablesTick:
      case ReadMode::ReservationsTick:
        if (tick == mode) cache.reload<T>(k, std::move(fetch));
        break;
    }
  };
  using Tables = std::vector<d::BilliardTable>;
  using Tariffs = std::vector<d::BilliardTariff>;
  using Reservations = std::vector<d::BilliardReservation>;
  using Sessions = std::vector<d::BilliardSession>;
  use(key(kTables), ReadMode::TablesTick,
      std::function<Result<Tables>()>([ctx, biz] { return d::listFloorTables(ctx, biz); }));
  use(key(kDashboard), ReadMode::TablesTick,
      std::function<Result<d::DashboardStats>()>([ctx, biz] { return d::dashboardStats(ctx, biz); }));
  use(key(kTariffs), std::nullopt, std::function<Result<Tariffs>()>([ctx, biz] { return d::listTariffs(ctx, biz); }));
  use(key(kReservations), ReadMode::ReservationsTick,
      std::function<Result<Reservations>()>([ctx, biz] { return d::listUpcomingReservations(ctx, biz); }));
  if (activeTab_ == "history")
    use(key(kSessions), std::nullopt,
        std::function<Result<Sessions>()>([ctx, biz] { return d::listSessionHistory(ctx, biz, d::kHistoryLimit); }));
  if (activeTab_ == "analytics") {
    const int days = analyticsDays_;
    use(key(kDailyRevenue, days), std::nullopt, std::function<Result<std::vector<d::DayRevenue>>()>([ctx, biz, days] {
          return d::dailyRevenue(ctx, biz, days);
        }));
    use(key(kTableRevenue, days), std::nullopt, std::function<Result<std::vector<d::TableRevenue>>()>([ctx, biz, days] {
          return d::tableRevenue(ctx, biz, days);
        }));
  }
  refreshEndOffer();
  dirty_ = true;
}

void FloorController::refreshFloor() {
  Batch b(*this);
  // Each of these tells the cache's listeners, which read what is in use.
  deps_.cache.invalidate(Json::array({kTables}));
  deps_.cache.invalidate(Json::array({kSessions}));
  deps_.cache.invalidate(Json::array({kDashboard}));
  deps_.cache.invalidate(Json::array({kReservations}));
}

void FloorController::startTimers() {
  stopTimers();
  tablesTimer_ = deps_.timers.setInterval(kTablesRereadMillis, [this] {
    Batch b(*this);
    loadReads(ReadMode::TablesTick);
  });
  reservationsTimer_ = deps_.timers.setInterval(kReservationsRereadMillis, [this] {
    Batch b(*this);
    loadReads(ReadMode::ReservationsTick);
  });
  clockTimer_ = deps_.timers.setInterval(kClockTickMillis, [this] { publish(); });
}

void FloorController::stopTimers() {
  if (tablesTimer_) deps_.timers.clear(tablesTimer_);
  if (reservationsTimer_) deps_.timers.clear(reservationsTimer_);
  if (clockTimer_) deps_.timers.clear(clockTimer_);
  tablesTimer_ = reservationsTimer_ = clockTimer_ = 0;
}

void FloorController::resetState() {
  activeTab_ = "tables";
  analyticsDays_ = 30;
  closeDialog();
  historyFilter_ = d::HistoryFilter{};
}

void FloorController::show() {
  Batch b(*this);
  if (!shown_) resetState();
  shown_ = true;
  startTimers();
  loadReads(ReadMode::InUse);
  dirty_ = true;
}

void FloorController::hide() {
  Batch b(*this);
  shown_ = false;
  stopTimers();
  dirty_ = true;
}

void FloorController::scopeChanged() {
  Batch b(*this);
  const std::string biz = scope().businessId;
  if (biz != businessId_) {
    // The open dialog and filter belong to the business that was open.
    businessId_ = biz;
    closeDialog();
    historyFilter_ = d::HistoryFilter{};
  }
  loadReads(ReadMode::InUse);
  dirty_ = true;
}

void FloorController::revalidate() {
  Batch b(*this);
  loadReads(ReadMode::InUse);
}

// --- reads as loaded

const std::vector<d::BilliardTable>& FloorController::tables() const {
  if (!scope().ready) return emptyList<d::BilliardTable>();
  auto* v = deps_.cache.peek<std::vector<d::BilliardTable>>(key(kTables));
  return v ? *v : emptyList<d::BilliardTable>();
}

const std::vector<d::BilliardTariff>& FloorController::tariffs() const {
  if (!scope().ready) return emptyList<d::BilliardTariff>();
  auto* v = deps_.cache.peek<std::vector<d::BilliardTariff>>(key(kTariffs));
  return v ? *v : emptyList<d::BilliardTariff>();
}

const std::vector<d::BilliardReservation>& FloorController::reservations() const {
  if (!scope().ready) return emptyList<d::BilliardReservation>();
  auto* v = deps_.cache.peek<std::vector<d::BilliardReservation>>(key(kReservations));
  return v ? *v : emptyList<d::BilliardReservation>();
}

const std::vector<d::BilliardSession>& FloorController::history() const {
  if (!scope().ready) return emptyList<d::BilliardSession>();
  auto* v = deps_.cache.peek<std::vector<d::BilliardSession>>(key(kSessions));
  return v ? *v : emptyList<d::BilliardSession>();
}

std::optional<d::BilliardTable> FloorController::floorTable(const std::string& id) const {
  for (const auto& t : tables())
    if (t.id == id) return t;
  return std::nullopt;
}

std::optional<d::BilliardReservation> FloorController::findReservation(const std::string& id) const {
  for (const auto& r : reservations())
    if (r.id == id) return r;
  return std::nullopt;
}

// --- page state

Status FloorController::setActiveTab(const std::string& tab) {
  if (std::find(std::begin(kFloorTabs), std::end(kFloorTabs), tab) == std::end(kFloorTabs))
    return fail("Unknown floor tab: " + tab);
  Batch b(*this);
  // The History tab's filter starts afresh each time the tab is shown.
  if (tab == "history" && activeTab_ != "history") historyFilter_ = d::HistoryFilter{};
  activeTab_ = tab;
  loadReads(ReadMode::InUse);
  dirty_ = true;
  return okStatus();
}

Status FloorController::setAnalyticsDays(int days) {
  if (std::find(d::kAnalyticsPeriods.begin(), d::kAnalyticsPeriods.end(), days) == d::kAnalyticsPeriods.end())
    return fail("Analytics period must be 7, 30 or 90 days");
  Batch b(*this);
  analyticsDays_ = days;
  loadReads(ReadMode::InUse);
  dirty_ = true;
  return okStatus();
}

void FloorController::setHistoryFilter(const Json& filter) {
  Batch b(*this);
  historyFilter_ = d::HistoryFilter::fromJson(filter);
  dirty_ = true;
}

// --- dialogs

Status FloorController::openStartSession(const std::string& tableId, std::optional<StartPrefill> prefill) {
  auto table = floorTable(tableId);
  if (!table) return fail("Table not found: " + tableId);
  Batch b(*this);
  selectedTable_ = std::move(table);
  startPrefill_ = std::move(prefill);
  dialogMode_ = "start";
  dirty_ = true;
  return okStatus();
}

Status FloorController::openEndSession(const std::string& tableId) {
  auto table = floorTable(tableId);
  if (!table) return fail("Table not found: " + tableId);
  Batch b(*this);
  selectedTable_ = std::move(table);
  dialogMode_ = "end";
  endOfferBasis_.clear();  // the offer is made afresh for this opening
  refreshEndOffer();
  dirty_ = true;
  return okStatus();
}

Status FloorController::openTransferDialog(const std::string& tableId) {
  auto table = floorTable(tableId);
  if (!table) return fail("Table not found: " + tableId);
  Batch b(*this);
  selectedTable_ = std::move(table);
  dialogMode_ = "transfer";
  dirty_ = true;
  return okStatus();
}

Status FloorController::openTableSettings(const std::string& tableId) {
  auto table = floorTable(tableId);
  if (!table) return fail("Table not found: " + tableId);
  Batch b(*this);
  editingTableSettings_ = std::move(table);
  dialogMode_ = "tableSettings";
  dirty_ = true;
  return okStatus();
}

Status FloorController::openReservationDialog(const std::optional<std::string>& tableId,
                                              const std::optional<std::string>& reservationId) {
  std::optional<d::BilliardTable> table;
  std::optional<d::BilliardReservation> reservation;
  if (tableId && !tableId->empty()) {
    table = floorTable(*tableId);
    if (!table) return fail("Table not found: " + *tableId);
  }
  if (reservationId && !reservationId->empty()) {
    reservation = findReservation(*reservationId);
    if (!reservation) return fail("Reservation not found: " + *reservationId);
  }
  Batch b(*this);
  if (table) selectedTable_ = std::move(table);
  editingReservation_ = std::move(reservation);
  dialogMode_ = "reservation";
  dirty_ = true;
  return okStatus();
}

void FloorController::openCreateTable() {
  Batch b(*this);
  dialogMode_ = "createTable";
  dirty_ = true;
}

void FloorController::closeDialog() {
  Batch b(*this);
  dialogMode_.reset();
  selectedTable_.reset();
  editingReservation_.reset();
  editingTableSettings_.reset();
  startPrefill_.reset();
  endOffer_.reset();
  endOfferBasis_.clear();
  dirty_ = true;
}

void FloorController::refreshEndOffer() {
  if (dialogMode_ != "end" || !selectedTable_) return;
  // Follow the table as last read, so the end dialog sees the session it ends.
  if (auto current = floorTable(selectedTable_->id)) selectedTable_ = std::move(current);
  const auto& session = selectedTable_->activeSession;
  const std::string basis =
      session ? session->id + "|" + session->startedAt + "|" + session->tariffId.value_or("") : std::string("-");
  if (basis == endOfferBasis_) return;
  endOfferBasis_ = basis;
  endOffer_ = session ? d::offeredAmount(*session, tariffs(), deps_.clock.nowMillis()) : std::nullopt;
}

// --- outcome helpers

std::string FloorController::text(std::string_view key, std::initializer_list<i18n::Param> params) const {
  return deps_.i18n.t(key, params);
}

void FloorController::toastError(const std::string& message) { deps_.toasts.error(message); }

void FloorController::notReady(const Done& done) {
  toastError(kNotReady);
  finish(done, fail(kNotReady));
}

void FloorController::finish(const Done& done, Status status) {
  if (done) done(std::move(status));
}

void FloorController::failAction(const Done& done, Status status) {
  toastError(status.error());
  finish(done, std::move(status));
}

void FloorController::succeedAction(const Done& done, const char* toastKey) {
  refreshFloor();
  deps_.toasts.success(text(toastKey));
  finish(done, okStatus());
}

std::function<void()> FloorController::guarded(std::function<void()> fn) {
  std::weak_ptr<bool> alive = alive_;
  return [alive, fn = std::move(fn)] {
    auto live = alive.lock();
    if (live && *live) fn();
  };
}

void FloorController::switchLight(const d::DomainContext& ctx, const std::optional<d::BilliardTable>& table, bool on,
                                  std::function<void()> then) {
  d::switchLightForPlay(ctx, table, on, guarded(std::move(then)));
}

// --- play

void FloorController::startSession(const StartRequest& request, Done done) {
  auto ctx = context();
  if (!ctx) return notReady(done);
  Batch b(*this);
  d::StartSessionRequest req;
  req.businessId = scope().businessId;
  req.tableId = request.tableId;
  req.tariffId = request.tariffId;
  req.isUnlimited = request.isUnlimited;
  req.note = noteOrNone(request.note);
  // The light is switched here, not inside the operation, so the floor is
  // read again only once the light has settled.
  auto started = d::startSession(*ctx, req);
  if (!started) {
    toastError(started.error());
    dirty_ = true;
    return finish(done, started.takeError());
  }
  ++busy_.starting;
  dirty_ = true;
  switchLight(*ctx, floorTable(request.tableId), true, [this, done] {
    Batch b(*this);
    --busy_.starting;
    refreshFloor();
    closeDialog();
    deps_.toasts.success(text("billiard.toast.sessionStarted"));
    dirty_ = true;
    finish(done, okStatus());
  });
}

void FloorController::endSession(const EndRequest& request, Done done) {
  auto ctx = context();
  if (!ctx) return notReady(done);
  Batch b(*this);
  const auto table = floorTable(request.tableId);
  d::EndSessionPayment payment;
  payment.businessId = scope().businessId;
  if (selectedTable_ && selectedTable_->id == request.tableId)
    payment.tableName = selectedTable_->name;
  else if (table)
    payment.tableName = table->name;
  payment.amount = d::readAmountField(request.amountField);
  payment.paymentMethod = request.paymentMethod;
  payment.note = noteOrNone(request.note);
  Status ended = d::endSession(*ctx, request.sessionId, request.tableId, payment);
  if (!ended) {
    return failAction(done, ended);
  }
  ++busy_.ending;
  dirty_ = true;
  switchLight(*ctx, table, false, [this, done] {
    Batch b(*this);
    --busy_.ending;
    refreshFloor();
    closeDialog();
    deps_.toasts.success(text("billiard.toast.sessionEnded"));
    dirty_ = true;
    finish(done, okStatus());
  });
}

void FloorController::extendSession(const std::string& tableId, int64_t minutes, Done done) {
  auto ctx = context();
  if (!ctx) return notReady(done);
  const auto table = floorTable(tableId);
  if (!table || !table->activeSession) return finish(done, okStatus());
  Batch b(*this);
  auto extended = d::extendSession(*ctx, table->activeSession->id, minutes);
  if (!extended) {
    toastError(extended.error());
    return finish(done, extended.takeError());
  }
  refreshFloor();
  deps_.toasts.success(text("billiard.toast.sessionExtended", {{"minutes", minutes}}));
  finish(done, okStatus());
}

void FloorController::transferSession(const std::string& tableId, const std::string& targetTableId, Done done) {
  auto ctx = context();
  if (!ctx) return notReady(done);
  const auto from = floorTable(tableId);
  if (!from || !from->activeSession) return finish(done, okStatus());
  const auto to = floorTable(targetTableId);
  Batch b(*this);
  d::TransferRequest req;
  req.sessionId = from->activeSession->id;
  req.fromTableId = tableId;
  req.toTableId = targetTableId;
  Status moved = d::transferSession(*ctx, req);
  if (!moved) {
    return failAction(done, moved);
  }
  ++busy_.transferring;
  dirty_ = true;
  const std::string targetName = to ? to->name : targetTableId;
  const d::DomainContext c = *ctx;
  switchLight(c, from, false, [this, c, to, targetName, done] {
    switchLight(c, to, true, [this, targetName, done] {
      Batch b(*this);
      --busy_.transferring;
      refreshFloor();
      closeDialog();
      deps_.toasts.success(text("billiard.toast.sessionTransferred", {{"table", targetName}}));
      dirty_ = true;
      finish(done, okStatus());
    });
  });
}

void FloorController::toggleLight(const std::string& tableId, Done done) {
  auto ctx = context();
  if (!ctx) return notReady(done);
  const auto table = floorTable(tableId);
  if (!table) {
    return failAction(done, fail("Table not found: " + tableId));
  }
  std::weak_ptr<bool> alive = alive_;
  d::toggleLight(*ctx, *table, [this, alive, done](Status s) {
    auto live = alive.lock();
    if (!live || !*live) return;
    Batch b(*this);
    if (s)
      deps_.cache.invalidate(key(kTables));
    else
      toastError(s.error());
    finish(done, std::move(s));
  });
}

// --- tables

void FloorController::createTable(const std::string& name, const std::string& type, Done done) {
  auto ctx = context();
  if (!ctx) return notReady(done);
  Batch b(*this);
  auto created = d::createTable(*ctx, scope().businessId, name, type);
  dirty_ = true;
  if (!created) return failAction(done, created.takeError());
  closeDialog();
  succeedAction(done, "billiard.toast.tableCreated");
}

void FloorController::updateTable(const std::string& tableId, const d::TablePatch& patch, Done done) {
  auto ctx = context();
  if (!ctx) return notReady(done);
  Batch b(*this);
  Status updated = d::updateTable(*ctx, tableId, patch);
  dirty_ = true;
  if (!updated) return failAction(done, updated);
  closeDialog();
  succeedAction(done, "billiard.toast.tableUpdated");
}

void FloorController::markTableReady(const std::string& tableId, Done done) {
  d::TablePatch patch;
  patch.status = std::string(d::kStatusIdle);
  updateTable(tableId, patch, std::move(done));
}

void FloorController::deleteTable(const std::string& tableId, Done done) {
  auto ctx = context();
  if (!ctx) return notReady(done);
  Batch b(*this);
  Status deleted = d::deleteTable(*ctx, tableId);
  dirty_ = true;
  if (!deleted) return failAction(done, deleted);
  closeDialog();
  succeedAction(done, "billiard.toast.tableDeleted");
}

// --- tariffs: re-read the tariffs only, no success toast, their own error texts

void FloorController::runTariffSave(std::function<Result<std::string>(const d::DomainContext&)> op, Done done) {
  auto ctx = context();
  if (!ctx) return notReady(done);
  Batch b(*this);
  auto saved = op(*ctx);
  if (!saved) {
    deps_.log.warn("[upsertTariff] " + saved.error());
    toastError(text("billiard.alert.tariffSaveError", {{"error", saved.error()}}));
    return finish(done, saved.takeError());
  }
  deps_.cache.invalidate(key(kTariffs));
  finish(done, okStatus());
}

void FloorController::upsertTariff(d::TariffInput tariff, Done done) {
  tariff.businessId = scope().businessId;
  runTariffSave([tariff](const d::DomainContext& ctx) { return d::upsertTariff(ctx, tariff); }, std::move(done));
}

void FloorController::addTariff(Done done) {
  runTariffSave(
      [this](const d::DomainContext& ctx) {
        return d::addTariff(ctx, scope().businessId, tariffs(),
                            [this](int64_t minutes) { return deps_.i18n.duration(minutes); });
      },
      std::move(done));
}

void FloorController::saveTariffEdit(const std::string& tariffId, const std::string& nameField,
                                     const std::string& minutesField, const std::string& priceField, Done done) {
  const auto& list = tariffs();
  auto it = std::find_if(list.begin(), list.end(), [&](const d::BilliardTariff& t) { return t.id == tariffId; });
  if (it == list.end()) {
    const std::string error = "Tariff not found: " + tariffId;
    deps_.log.warn("[upsertTariff] " + error);
    toastError(text("billiard.alert.tariffSaveError", {{"error", error}}));
    return finish(done, fail(error));
  }
  d::TariffInput input = d::tariffEdit(*it, nameField, minutesField, priceField);
  input.businessId = scope().businessId;
  runTariffSave([input](const d::DomainContext& ctx) { return d::upsertTariff(ctx, input); }, std::move(done));
}

void FloorController::deleteTariff(const std::string& tariffId, Done done) {
  auto ctx = context();
  if (!ctx) return notReady(done);
  Batch b(*this);
  Status deleted = d::deleteTariff(*ctx, tariffId);
  if (!deleted) {
    deps_.log.warn("[deleteTariff] " + deleted.error());
    toastError(text("billiard.alert.tariffDeleteError", {{"error", deleted.error()}}));
    return finish(done, deleted);
  }
  deps_.cache.invalidate(key(kTariffs));
  finish(done, okStatus());
}

// --- reservations

void FloorController::runReservationSave(std::function<Status(const d::DomainContext&)> op, Done done) {
  auto ctx = context();
  if (!ctx) return notReady(done);
  Batch b(*this);
  Status saved = op(*ctx);
  dirty_ = true;
  if (!saved) return failAction(done, saved);
  closeDialog();
  succeedAction(done, "billiard.toast.reservationSaved");
}

void FloorController::createReservation(d::ReservationRequest request, Done done) {
  request.businessId = scope().businessId;
  runReservationSave(
      [request](const d::DomainContext& ctx) -> Status {
        auto created = d::createReservation(ctx, request);
        if (!created) return created.takeError();
        return okStatus();
      },
      std::move(done));
}

void FloorController::updateReservation(const std::string& reservationId, const d::ReservationPatch& patch, Done done) {
  runReservationSave(
      [reservationId, patch](const d::DomainContext& ctx) { return d::updateReservation(ctx, reservationId, patch); },
      std::move(done));
}

void FloorController::saveReservation(d::ReservationRequest request, const std::optional<std::string>& id, Done done) {
  if (!id || id->empty()) return createReservation(std::move(request), std::move(done));
  d::ReservationPatch patch;
  patch.tableId = request.tableId;
  patch.clientName = request.clientName;
  patch.clientPhone =
      request.clientPhone ? d::PatchField<std::string>(*request.clientPhone) : d::PatchField<std::string>(nullptr);
  patch.reservedFrom = request.reservedFrom;
  patch.reservedUntil = request.reservedUntil;
  patch.tariffId =
      request.tariffId ? d::PatchField<std::string>(*request.tariffId) : d::PatchField<std::string>(nullptr);
  patch.status = request.status;
  patch.note = request.note ? d::PatchField<std::string>(*request.note) : d::PatchField<std::string>(nullptr);
  updateReservation(*id, patch, std::move(done));
}

void FloorController::cancelReservation(const std::string& reservationId, Done done) {
  auto ctx = context();
  if (!ctx) return notReady(done);
  Batch b(*this);
  Status cancelled = d::cancelReservation(*ctx, reservationId);
  if (!cancelled) {
    return failAction(done, cancelled);
  }
  succeedAction(done, "billiard.toast.reservationCancelled");
}

void FloorController::cancelTableReservation(const std::string& tableId, Done done) {
  auto ctx = context();
  if (!ctx) return notReady(done);
  const auto table = floorTable(tableId);
  if (!table) {
    return failAction(done, fail("Table not found: " + tableId));
  }
  Batch b(*this);
  if (auto next = d::nextReservationForTable(reservations(), tableId)) {
    Status cancelled = d::cancelReservation(*ctx, next->id);
    if (!cancelled) {
      return failAction(done, cancelled);
    }
  }
  if (table->status == d::kStatusReserved) {
    d::TablePatch patch;
    patch.status = std::string(d::kStatusIdle);
    Status freed = d::updateTable(*ctx, tableId, patch);
    if (!freed) {
      // The booking is cancelled already; show it, with the error.
      refreshFloor();
      return failAction(done, freed);
    }
  }
  succeedAction(done, "billiard.toast.reservationCancelled");
}

void FloorController::arriveReservation(const std::string& reservationId, Done done) {
  auto ctx = context();
  if (!ctx) return notReady(done);
  const auto reservation = findReservation(reservationId);
  if (!reservation) {
    return failAction(done, fail("Reservation not found: " + reservationId));
  }
  Batch b(*this);
  // The start dialog opens at once for a table that is not in play, whatever
  // becomes of the status change, with the tables as they stand now.
  const auto table = floorTable(reservation->tableId);
  if (table && table->status != d::kStatusPlaying) {
    std::string note;
    for (const auto& part : {std::optional<std::string>(reservation->clientName), reservation->note}) {
      if (isEmptyText(part)) continue;
      if (!note.empty()) note += " \u2014 ";
      note += *part;
    }
    activeTab_ = "tables";
    (void)openStartSession(table->id, StartPrefill{reservation->tariffId, note});
  }
  d::ReservationPatch patch;
  patch.status = std::string("arrived");
  Status arrived = d::updateReservation(*ctx, reservationId, patch);
  dirty_ = true;
  if (!arrived) {
    return failAction(done, arrived);
  }
  succeedAction(done, "billiard.toast.reservationSaved");
}

// --- expiry

Status FloorController::notifySessionExpired(const std::string& tableId) {
  const auto table = floorTable(tableId);
  if (!table) return fail("Table not found: " + tableId);
  auto copy = chimeListeners_;
  for (auto& [handle, listener] : copy) listener();
  deps_.toasts.warning(text("billiard.toast.sessionExpired", {{"table", table->name}}), kExpiryToastMillis);
  return okStatus();
}

// --- export

Result<Json> FloorController::exportCsv(const Json& filter) {
  if (!scope().ready) return fail(kNotReady);
  if (!deps_.cache.peek(key(kSessions))) {
    auto db = deps_.store.database();
    if (!db) return db.takeError();
    const d::DomainContext ctx = readContext(**db, deps_.clock, deps_.random, deps_.log);
    const std::string biz = scope().businessId;
    deps_.cache.read<std::vector<d::BilliardSession>>(
        key(kSessions), std::function<Result<std::vector<d::BilliardSession>>()>(
                            [ctx, biz] { return d::listSessionHistory(ctx, biz, d::kHistoryLimit); }));
    if (auto error = deps_.cache.error(key(kSessions))) return fail(*error);
  }
  const auto kept = d::filterHistory(history(), d::HistoryFilter::fromJson(filter));
  if (kept.sessions.empty()) return fail("No sessions to export");
  d::CsvOptions options;
  const char* columns[] = {"date", "table", "duration", "amount", "payment", "note"};
  for (size_t i = 0; i < options.header.size(); ++i)
    options.header[i] = text(std::string("billiard.session.history.col.") + columns[i]);
  options.localDateTime = [this](int64_t startedAt) {
    return deps_.i18n.dateTime(startedAt, deps_.clock.localOffsetMinutes(startedAt));
  };
  options.paymentLabel = [this](const std::string& method) -> std::string {
    if (std::find(d::kPaymentMethods.begin(), d::kPaymentMethods.end(), method) != d::kPaymentMethods.end())
      return text("payment." + method);
    return method;
  };
  Json out = Json::object();
  out["fileName"] = d::historyCsvFileName(deps_.clock.nowMillis());
  out["mediaType"] = d::kCsvMediaType;
  out["text"] = d::historyCsv(kept.sessions, tables(), options, deps_.clock);
  return out;
}

// --- snapshot

Json FloorController::tableJson(const d::BilliardTable& t, int64_t now) const {
  Json j = t.toJson();
  if (!j.contains("activeSession")) j["activeSession"] = nullptr;
  const auto& session = t.activeSession;
  std::optional<d::BilliardTariff> tariff;
  if (session) tariff = d::findTariff(tariffs(), session->tariffId);
  j["activeTariff"] = tariff ? tariff->toJson() : Json(nullptr);
  bool overdue = false;
  if (t.status == d::kStatusPlaying && session && session->scheduledEndAt) {
    auto end = millisFromIso(*session->scheduledEndAt);
    overdue = end && *end <= now;
  }
  j["overdue"] = overdue;
  std::optional<double> estimate;
  if (t.status == d::kStatusPlaying && session)
    estimate = d::runningEstimate(session->startedAt, tariff, session->isUnlimited, now);
  j["estimate"] = estimate ? Json(*estimate) : Json(nullptr);
  auto next = d::nextReservationForTable(reservations(), t.id);
  j["nextReservation"] = next ? next->toJson() : Json(nullptr);
  return j;
}

Json FloorController::snapshot() const {
  const BusinessScope sc = scope();
  const int64_t now = deps_.clock.nowMillis();
  auto loaded = [&](const Json& k) { return sc.ready && deps_.cache.peek(k) != nullptr; };

  Json s = Json::object();
  // The core's clock at the snapshot: pages count down toward the core's
  // instants from it, whatever their own clock says.
  s["now"] = isoFromMillis(now);
  s["ready"] = sc.ready;
  s["businessId"] = sc.ready ? Json(sc.businessId) : Json(nullptr);
  s["shown"] = shown_;
  s["activeTab"] = activeTab_;
  s["analyticsDays"] = analyticsDays_;
  s["dialogMode"] = dialogMode_ ? Json(*dialogMode_) : Json(nullptr);
  std::optional<d::BilliardTable> selected = selectedTable_;
  if (selected)
    if (auto current = floorTable(selected->id)) selected = std::move(current);
  s["selectedTable"] = selected ? tableJson(*selected, now) : Json(nullptr);
  s["editingReservation"] = editingReservation_ ? editingReservation_->toJson() : Json(nullptr);
  std::optional<d::BilliardTable> settings = editingTableSettings_;
  if (settings)
    if (auto current = floorTable(settings->id)) settings = std::move(current);
  s["editingTableSettings"] = settings ? tableJson(*settings, now) : Json(nullptr);
  s["startPrefill"] = startPrefill_
                          ? Json{{"tariffId", d::jsonOf(startPrefill_->tariffId)}, {"note", startPrefill_->note}}
                          : Json(nullptr);
  s["endOffer"] = dialogMode_ == "end" && endOffer_ ? Json(*endOffer_) : Json(nullptr);
  // The minutes the end dialog shows, as the ledger would record them now.
  const std::optional<d::BilliardSession> ending = selected ? selected->activeSession : std::nullopt;
  s["endMinutes"] = dialogMode_ == "end" && ending ? Json(d::playedMinutes(ending->startedAt, now)) : Json(nullptr);
  // Table and reservation writes finish within one batch, before any
  // snapshot goes out: only the actions that wait for a light are ever busy.
  s["busy"] =
      Json{{"starting", busy_.starting > 0}, {"ending", busy_.ending > 0}, {"transferring", busy_.transferring > 0},
           {"savingReservation", false},     {"creatingTable", false},     {"updatingTable", false},
           {"deletingTable", false}};

  Json tablesJson = Json::array();
  bool anyIdle = false;
  int64_t playing = 0;
  for (const auto& t : tables()) {
    tablesJson.push_back(tableJson(t, now));
    if (t.status == d::kStatusIdle) anyIdle = true;
    if (t.status == d::kStatusPlaying) ++playing;
  }
  s["tables"] = std::move(tablesJson);
  s["canTransfer"] = anyIdle;
  s["tariffs"] = listJson(d::sortTariffsForDisplay(tariffs()));
  s["reservations"] = listJson(reservations());

  double todayRevenue = 0;
  if (sc.ready)
    if (auto* stats = deps_.cache.peek<d::DashboardStats>(key(kDashboard))) todayRevenue = stats->todayRevenue;
  s["dashboard"] = Json{{"activeTables", playing},
                        {"todayRevenue", todayRevenue},
                        {"upcomingReservations", static_cast<int64_t>(reservations().size())}};

  if (activeTab_ == "history") {
    const auto& all = history();
    const auto kept = d::filterHistory(all, historyFilter_);
    Json keptJson = Json::array();
    for (const auto& session : kept.sessions) {
      Json j = session.toJson();
      j["tableLabel"] = d::historyTableName(session, tables());
      keptJson.push_back(std::move(j));
    }
    s["history"] = Json{{"loading", !loaded(key(kSessions))},
                        {"count", static_cast<int64_t>(all.size())},
                        {"filter", Json{{"tableId", historyFilter_.tableId},
                                        {"paymentMethod", historyFilter_.paymentMethod},
                                        {"fromDate", historyFilter_.fromDate},
                                        {"toDate", historyFilter_.toDate}}},
                        {"filterActive", historyFilter_.active()},
                        {"sessions", std::move(keptJson)},
                        {"total", kept.total}};
  } else {
    s["history"] = nullptr;
  }

  if (activeTab_ == "analytics") {
    const Json dk = key(kDailyRevenue, analyticsDays_), tk = key(kTableRevenue, analyticsDays_);
    const auto* daily = sc.ready ? deps_.cache.peek<std::vector<d::DayRevenue>>(dk) : nullptr;
    const auto* byTable = sc.ready ? deps_.cache.peek<std::vector<d::TableRevenue>>(tk) : nullptr;
    const auto& days = daily ? *daily : emptyList<d::DayRevenue>();
    const auto& rows = byTable ? *byTable : emptyList<d::TableRevenue>();
    const auto heights = d::dayBarHeights(days);
    const auto widths = d::tableBarWidths(rows);
    Json daysJson = Json::array(), rowsJson = Json::array();
    for (size_t i = 0; i < days.size(); ++i) {
      Json j = days[i].toJson();
      j["heightPercent"] = i < heights.size() ? heights[i] : 0;
      daysJson.push_back(std::move(j));
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      Json j = rows[i].toJson();
      j["widthPercent"] = i < widths.size() ? widths[i] : 0;
      rowsJson.push_back(std::move(j));
    }
    s["analytics"] = Json{{"days", analyticsDays_},
                          {"loading", !daily || !byTable},
                          {"totals", d::analyticsTotals(days).toJson()},
                          {"daily", std::move(daysJson)},
                          {"tables", std::move(rowsJson)}};
  } else {
    s["analytics"] = nullptr;
  }

  s["loaded"] = Json{{"tables", loaded(key(kTables))},
                     {"dashboard", loaded(key(kDashboard))},
                     {"tariffs", loaded(key(kTariffs))},
                     {"reservations", loaded(key(kReservations))}};
  return s;
}

void FloorController::publish() {
  if (batchDepth_ > 0) {
    dirty_ = true;
    return;
  }
  dirty_ = false;
  Json next = snapshot();
  // The clock alone moving is no news.
  Json compared = next;
  compared.erase("now");
  if (compared == published_) return;
  published_ = std::move(compared);
  auto copy = stateListeners_;
  for (auto& [handle, listener] : copy) listener(next);
}

int FloorController::subscribe(StateListener listener) {
  const int handle = nextListener_++;
  stateListeners_.emplace_back(handle, std::move(listener));
  return handle;
}

void FloorController::unsubscribe(int handle) {
  std::erase_if(stateListeners_, [handle](const auto& l) { return l.first == handle; });
}

int FloorController::onChime(ChimeListener listener) {
  const int handle = nextListener_++;
  chimeListeners_.emplace_back(handle, std::move(listener));
  return handle;
}

void FloorController::offChime(int handle) {
  std::erase_if(chimeListeners_, [handle](const auto& l) { return l.first == handle; });
}

}  // namespace kivora
