// The floor controller: the one owner of the floor's state and rules. It is
// made of three parts:
//
// - the shared reads (FloorReads): tables, tariffs, reservations, summary,
//   history and revenue behind the read cache, with their re-read timers;
// - one view per page (FloorView): tab, open dialog, filters, busy flags;
//   each page is opened with openView() and sees only its own view, while a
//   change to the data reaches every page at once;
// - one action runner: every operator action is a short row (the operation,
//   its success toast, whether it closes the dialog, what it re-reads), and
//   the runner does the rest the same way for all: the not-ready refusal,
//   batching, the busy flag, the toasts to the page that acted, the dialog
//   of that page closed, the re-read.
//
// The screens render snapshot(view) and call the actions; they never write
// the database themselves. Actions take ids and look the records up in the
// floor's reads as last loaded. Every action answers through its optional
// `done` once the operation (and any light switch it makes) has settled; the
// operator sees the outcome through the toasts, so callers need not show
// `done`'s error. Toasts of an action go to the page that started it.
//
// A call naming a view that is not open fails ("Unknown page") or does nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/account/auth_store.h"
#include "core/cloud/sync_store.h"
#include "core/domain/bill.h"
#include "core/domain/context.h"
#include "core/domain/hall_settings.h"
#include "core/domain/records.h"
#include "core/domain/reports.h"
#include "core/domain/reservations.h"
#include "core/domain/sync_outbox.h"
#include "core/domain/tables.h"
#include "core/domain/tariffs.h"
#include "core/floor/floor_reads.h"
#include "core/floor/floor_snapshot.h"
#include "core/floor/floor_view.h"
#include "core/floor/toast_store.h"
#include "core/floor/wording.h"
#include "core/i18n/i18n.h"
#include "core/platform/clock.h"
#include "core/platform/key_value_store.h"
#include "core/platform/light_bridge.h"
#include "core/platform/log.h"
#include "core/platform/random.h"
#include "core/platform/timers.h"
#include "core/store/read_cache.h"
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
  // The program's locale: the language of a page that has not chosen its own
  // (FloorController::setLocale) and of texts made for no page.
  const I18n& i18n;
  SyncStore* sync = nullptr;     // none: changes stay local
  LightBridge* light = nullptr;  // none: no relay control (browser build)
  KeyValueStore* kv = nullptr;   // the hall's day settings; none: the defaults, not kept
};

// Floor tabs, in the tab bar's order.
inline constexpr const char* kFloorTabs[] = {"tables", "reservations", "history", "analytics", "settings"};

// The start dialog's choices: a tariff (fixed time; the core works out the
// scheduled end on its own clock) or unlimited play (with the tariff of the
// estimate, if any).
struct StartRequest {
  std::string tableId;
  std::optional<std::string> tariffId;
  bool isUnlimited = false;
  std::optional<std::string> note;  // trimmed; empty counts as none
  // Play on a table held for a booking, limited to end as the booking starts
  // (the booking's id): the scheduled end is the earlier of the tariff's and
  // the booking's start.
  std::optional<std::string> untilBooking;
};

// The end dialog's choices; the controller adds the business and table name,
// and the operation the minutes played.
struct EndRequest {
  std::string sessionId;
  std::string tableId;
  std::string amountField;  // the amount as typed
  std::string paymentMethod = "cash";
  std::optional<std::string> note;  // none keeps the note given at the start
  // A discount taken off the amount: "amount" or "percent" with its figure as
  // typed and its reason; "" (or none typed) for no discount.
  std::string discountKind;
  std::string discountField;
  std::optional<std::string> discountReason;
};

// The waitlist form as the page sends it: the fields as typed.
struct WaitlistForm {
  std::string partyName;
  std::string partySize;
  std::optional<std::string> phone;
  std::optional<std::string> note;
};

// The start dialog's first selection: the prefilled tariff while it is still
// among `tariffs`, else the first of them in display order, else none
// (unlimited play).
std::optional<std::string> initialStartTariff(const std::vector<domain::BilliardTariff>& tariffs,
                                              const std::optional<std::string>& prefill);

class FloorController {
 public:
  using Done = std::function<void(Status)>;
  using StateListener = std::function<void(ViewId view, const Json& snapshot)>;
  using ChimeListener = std::function<void(ViewId view)>;

  static constexpr int64_t kTablesRereadMillis = FloorReads::kTablesRereadMillis;
  static constexpr int64_t kReservationsRereadMillis = FloorReads::kReservationsRereadMillis;
  static constexpr int64_t kExpiryToastMillis = 6000;
  // Figures that move with the clock (the end dialog's minutes, running
  // estimates) are worked out again this often while the floor is shown; a
  // snapshot goes out only when one of them changed.
  static constexpr int64_t kClockTickMillis = 5000;
  // How often the floor's timekeeping looks for what fell due (bookings come,
  // bookings not arrived, prepaid play ending), pages shown or not.
  static constexpr int64_t kTimekeepingMillis = 5000;
  static constexpr int64_t kReminderToastMillis = 15000;
  // Where this device keeps which reminders and warnings it has given.
  static constexpr const char* kAlertsKey = "floor-time-alerts";

  explicit FloorController(FloorDeps deps);
  ~FloorController();
  FloorController(const FloorController&) = delete;
  FloorController& operator=(const FloorController&) = delete;

  // --- pages
  // A new page with its own view (not shown yet). closeView forgets it; its
  // late action completions then change nothing on any page.
  ViewId openView();
  void closeView(ViewId view);

  // --- page lifecycle
  // The page shows the floor: a page that was not showing it starts afresh
  // (tab "tables", no dialog); the reads start (once the business scope is
  // ready) with their re-read timers if no page showed the floor before. The
  // page is sent its snapshot even when nothing changed.
  void show(ViewId view);
  // The page stops showing the floor; the timers stop with the last one. The
  // cache keeps what it read.
  void hide(ViewId view);
  bool shown(ViewId view) const;
  // Whether any page shows the floor.
  bool anyShown() const;
  // The database ready flag changed (account changes are followed on their own).
  void scopeChanged();
  // The window regained focus or the network came back: entries in use that
  // are older than 30 s are read again, and what fell due is done (keepTime).
  void revalidate();
  // A change to this SQL table arrived from elsewhere (sync): its reads are
  // marked stale and those in use read again.
  void invalidateTable(const std::string& tableName) { deps_.cache.invalidateTable(tableName); }

  // --- page state
  // The page's language: every text made for it from now on (snapshot,
  // toasts, errors, exports) is in it; the page is sent its snapshot again.
  Status setLocale(ViewId view, const std::string& locale);
  // The words of that page: its language (the program's when it has none,
  // or for view 0, no page), the hall's currency and the hall's zone.
  Wording wording(ViewId view) const;
  // The hall's currency code (the business's; "KZT" while it has none).
  std::string currency() const;
  Status setActiveTab(ViewId view, const std::string& tab);
  // 7, 30 or 90.
  Status setAnalyticsDays(ViewId view, int days);
  // The History tab's filter: {tableId, paymentMethod, fromDate, toDate};
  // missing members take their initial value. Reset when the tab is shown anew.
  Status setHistoryFilter(ViewId view, const Json& filter);
  // The History tab reads its next page under the same filter.
  Status showMoreHistory(ViewId view);
  // The hall's time zone (an IANA name; empty = the device's) and the hour
  // its day starts (0..23): kept, and every day-bound read is made again.
  Status setHallDay(const Json& settings, ViewId view = 0);
  const domain::HallDaySettings& hallDay() const { return reads_.hallDay(); }
  // Whether a pause switches the table's light off (kept on this device;
  // default: the light stays on).
  Status setPauseLightOff(bool off);
  bool pauseLightOff() const { return pauseLightOff_; }
  // Whether the warning before prepaid play's end also blinks the table's
  // light, where its board answers every switch (floor_time.h, lightBlinks):
  // off, then on again a second later. Kept on this device (default: no), so
  // only the device that is asked to blinks.
  Status setWarningBlink(bool on);
  bool warningBlink() const { return warningBlink_; }
  // How the hall bills (base rate, rounding, minimum, pro rata): the
  // estimates, end offers and starts from now on. The rate rules are read
  // with the hall's other records.
  void setPricingSettings(domain::PricingSettings settings) { reads_.setPricingSettings(std::move(settings)); }
  // The hall's pricing settings from the page's form (hall_settings.h,
  // readPricingForm): saved into the hall's synced record when every field
  // reads, answering {saved: true}; else nothing is written and the answer is
  // {saved: false, errors: {field: text}}.
  Result<Json> saveHallPricing(const Json& form, ViewId view = 0);
  // The same form also carries the floor's timekeeping settings
  // (floor_time.h, readFloorTimeForm), saved into the same record.
  // The pricing and timekeeping settings and the rate rules as the snapshot shows them.
  Json hallPricingJson(ViewId view = 0) const;
  // The hall's timekeeping settings (the defaults while it has no record).
  domain::FloorTimeSettings floorTime() const { return hallRecord_ ? hallRecord_->time : domain::FloorTimeSettings{}; }
  // Does what fell due by now, once: a booking whose time has come holds its
  // table and is announced on every page (toast and chime); one not arrived
  // within its grace becomes a no-show and frees its table; with the hall's
  // prepaid setting, play is warned before its scheduled end and its light
  // goes off at that end through the path play's end uses (a failed switch
  // raises the doubt mark and an error toast naming the table). What fell
  // due while the program was not running is done at its first turn. Runs
  // on its own timer; callable at any time.
  void keepTime();
  Json rateRulesJson(ViewId view = 0) const;
  // A rate rule from the editor's form (rate_rules.h, readRateRuleForm):
  // {saved: true, id}, or {saved: false, errors: {field: text}} with nothing
  // written.
  Result<Json> saveRateRule(const Json& form, ViewId view = 0);
  Status deleteRateRule(const std::string& ruleId, ViewId view = 0);

  // --- dialogs (no database work). Unknown ids fail without a change.
  // The start dialog, with the arrival's prefill when it comes from one; its
  // first selection is chosen here (initialStartTariff) from the tariffs as
  // last read.
  Status openStartSession(ViewId view, const std::string& tableId, std::optional<StartPrefill> prefill = std::nullopt);
  Status openEndSession(ViewId view, const std::string& tableId);
  Status openTransferDialog(ViewId view, const std::string& tableId);
  Status openTableSettings(ViewId view, const std::string& tableId);
  Status openReservationDialog(ViewId view, const std::optional<std::string>& tableId,
                               const std::optional<std::string>& reservationId);
  Status openCreateTable(ViewId view);
  Status closeDialog(ViewId view);

  // --- dialog drafts: the choices a dialog's derived figures depend on, sent
  // as the operator makes them; the snapshot carries the figures. A draft for
  // a dialog that is not open (a late message) changes nothing.
  // The end dialog's amount as typed: the accept button's figure follows it.
  Status editEndAmount(ViewId view, const std::string& amountField);
  // The end dialog's discount as typed ("amount" or "percent", "" for none):
  // the button's figure is the amount less it.
  Status editEndDiscount(ViewId view, const std::string& kind, const std::string& field);
  // The reservation dialog's table and instants (none: the field is
  // incomplete): the range message and the overlap warning follow them.
  Status editReservationDraft(ViewId view, ReservationDraft draft);
  // The table-settings dialog's light driver (none: no light control) and
  // fields: the stored text and the preview follow them, and a changed choice
  // brings its defaults along (followChoiceDefaults). Answers the fields as
  // kept; an unknown driver is refused.
  Result<LightDraft> editLightDraft(ViewId view, std::optional<std::string> driver, LightDraft draft);

  // --- actions
  void startSession(ViewId view, const StartRequest& request, Done done = nullptr);
  void endSession(ViewId view, const EndRequest& request, Done done = nullptr);
  // Closes the table's running session without payment, with the operator's
  // reason; the light goes off. Nothing when it has none.
  void voidSession(ViewId view, const std::string& tableId, const std::string& reason, Done done = nullptr);
  // Stops and starts again the clock of the table's running session; the
  // light follows the pause setting. Nothing when it has none.
  void pauseSession(ViewId view, const std::string& tableId, Done done = nullptr);
  void resumeSession(ViewId view, const std::string& tableId, Done done = nullptr);
  // The table's running session; nothing when it has none.
  void extendSession(ViewId view, const std::string& tableId, int64_t minutes, Done done = nullptr);
  // From the table in play to the target; nothing when the first has no session.
  void transferSession(ViewId view, const std::string& tableId, const std::string& targetTableId, Done done = nullptr);
  void toggleLight(ViewId view, const std::string& tableId, Done done = nullptr);
  void createTable(ViewId view, const std::string& name, const std::string& type, Done done = nullptr);
  void updateTable(ViewId view, const std::string& tableId, const domain::TablePatch& patch, Done done = nullptr);
  void markTableReady(ViewId view, const std::string& tableId, Done done = nullptr);
  // Puts the table at `position` on the floor (0 first), as dragged or moved
  // by keyboard; no toast.
  void moveTable(ViewId view, const std::string& tableId, int64_t position, Done done = nullptr);
  // Save of the table-settings form with its fields as given: the core makes
  // the patch (tableSettingsPatch) from the table as last read.
  void saveTableSettings(ViewId view, const std::string& tableId, const domain::TableSettingsForm& form,
                         Done done = nullptr);
  // The same with the light section as the form holds it: the configuration
  // stored is made here from the driver and the draft (lightConfigFromDraft),
  // whatever form.lightConfig holds. An unknown driver is refused.
  void saveTableSettings(ViewId view, const std::string& tableId, domain::TableSettingsForm form,
                         const LightDraft& lightDraft, Done done = nullptr);
  void deleteTable(ViewId view, const std::string& tableId, Done done = nullptr);
  // Takes a table off the floor (it keeps its history and bookings) or
  // brings it back; the Settings tab lists the tables off the floor.
  void archiveTable(ViewId view, const std::string& tableId, bool archived, Done done = nullptr);
  // The business id is the current one whatever `tariff` holds.
  void upsertTariff(ViewId view, domain::TariffInput tariff, Done done = nullptr);
  // The tariff editor's add button: the next free duration, named in the
  // current language, price 500, last in order.
  void addTariff(ViewId view, Done done = nullptr);
  // Save of a tariff row's inline edit, with the fields as typed.
  void saveTariffEdit(ViewId view, const std::string& tariffId, const std::string& nameField,
                      const std::string& minutesField, const std::string& priceField, Done done = nullptr);
  void deleteTariff(ViewId view, const std::string& tariffId, Done done = nullptr);
  // A play paid twice on two devices: keep both payments, or void one with
  // the operator's reason (domain/conflicts.h).
  void keepBothPayments(ViewId view, const std::string& sessionId, Done done = nullptr);
  void voidPayment(ViewId view, const std::string& sessionId, const std::string& transactionId,
                   const std::string& reason, Done done = nullptr);
  void createReservation(ViewId view, domain::ReservationRequest request, Done done = nullptr);
  void updateReservation(ViewId view, const std::string& reservationId, const domain::ReservationPatch& patch,
                         Done done = nullptr);
  // With an id: update with all eight fields of the request; without: create.
  void saveReservation(ViewId view, domain::ReservationRequest request, const std::optional<std::string>& id,
                       Done done = nullptr);
  void cancelReservation(ViewId view, const std::string& reservationId, Done done = nullptr);
  // Cancels the table's next booking (if any) and frees a `reserved` table.
  void cancelTableReservation(ViewId view, const std::string& tableId, Done done = nullptr);
  // The reservation list's arrival button.
  void arriveReservation(ViewId view, const std::string& reservationId, Done done = nullptr);
  // The waitlist: a party joins at the end ("Added to the waitlist"), or
  // leaves it without a table ("Removed from the waitlist").
  void addToWaitlist(ViewId view, const WaitlistForm& form, Done done = nullptr);
  void leaveWaitlist(ViewId view, const std::string& partyId, Done done = nullptr);
  // Seats a waiting party on a table (the offer's Seat): the start dialog
  // opens for the table as for an arrival (note: the party's name and note),
  // and its start records the seating and the wait with the play.
  Status seatWaitingParty(ViewId view, const std::string& partyId, const std::string& tableId);
  // The timer display of a playing card on this page reached the scheduled
  // end: chime and a warning toast for 6 s, on this page. The display calls
  // it once per display and again after the end moves; every call raises it.
  Status notifySessionExpired(ViewId view, const std::string& tableId);
  // The History tab's export: {fileName, mediaType, text} of the filtered list.
  Result<Json> exportCsv(const Json& filter, ViewId view = 0);

  // --- what a page shows (see docs/floor.md); null for an unknown view
  Json snapshot(ViewId view) const;
  int subscribe(StateListener listener);
  void unsubscribe(int handle);
  int onChime(ChimeListener listener);
  void offChime(int handle);

  // The shared reads as last loaded (empty until loaded or while not ready).
  const std::vector<domain::BilliardTable>& tables() const { return reads_.tables(); }
  const std::vector<domain::BilliardTariff>& tariffs() const { return reads_.tariffs(); }
  const std::vector<domain::BilliardReservation>& reservations() const { return reads_.reservations(); }

 private:
  // Holds publication back while several changes are made at once.
  class Batch;

  // --- the action runner
  // What the runner re-reads after an action succeeded.
  enum class Reread { Floor, Tables, Tariffs };
  // How an operation ended: done, failed (with the error), or nothing to do
  // (answered as success, without toast or re-read).
  struct Outcome {
    Status status;
    bool nothing = false;
    // A failure's technical detail, shown behind its toast.
    std::string details{};
    static Outcome noop() { return Outcome{okStatus(), true, {}}; }
  };
  using Settle = std::function<void(Outcome)>;
  // An operation: runs on the context and settles once (perhaps after a light).
  using Operation = std::function<void(const domain::DomainContext&, Settle)>;
  // One row of the action table.
  struct Action {
    const char* toast = nullptr;  // success toast key; none: no toast
    std::vector<i18n::Param> toastParams;
    bool closesDialog = false;
    Reread reread = Reread::Floor;
    int FloorView::Busy::*busy = nullptr;  // set while the action waits
    // Failure text: the error itself, or this key filled with {error}.
    const char* errorKey = nullptr;
    const char* logTag = nullptr;  // a failure is also logged under this tag
  };
  void run(ViewId view, const Action& action, Operation operation, Done done);
  // Which dialog a view has open ("" for none), to tell it from one opened later.
  static std::string dialogKey(const FloorView& v);
  // An operation that settles at once.
  static Operation now(std::function<Status(const domain::DomainContext&)> op);

  FloorView* view(ViewId id);
  const FloorView* view(ViewId id) const;
  FloorReads::Needs needs() const;
  void loadReads(FloorReads::Mode mode);
  // Reads the hall's settings record and applies what changed in it: the
  // pricing settings and the hall's day (every day-bound read made again).
  void reloadHallSettings();
  void applyHallSettings(const domain::HallSettings& settings);
  // The hall's settings to write: the record as last read, or this device's
  // day and the defaults when the hall has none yet.
  domain::HallSettings hallSettingsToSave() const;
  // A form's refusals in the page's language.
  static Json fieldErrorsJson(const Wording& w, const domain::FieldErrors& errors);
  std::optional<domain::DomainContext> context();

  // A stored payment method in the page's language (one not known, as stored).
  static std::string paymentLabel(const Wording& w, const std::string& method);
  // The analytics report with its texts, labels and chart sizes for the page.
  Json analyticsReportJson(const Wording& w, const domain::AnalyticsReport& report) const;
  // A refusal of the domain in the page's language (other errors as they are).
  static std::string refusalText(const Wording& w, const std::string& error);
  // A refusal the page shows in the form it came from, so it raises no toast.
  static bool shownInForm(const std::string& error);
  void toast(ViewId view, ToastKind kind, const std::string& message, std::optional<int64_t> durationMs = std::nullopt,
             std::string details = {});
  // A notice for every page, each in its own language (with no page open,
  // one for no page in the program's language).
  void toastEveryPage(ToastKind kind, const std::function<std::string(const Wording&)>& message,
                      std::optional<int64_t> durationMs = std::nullopt, const std::string& details = {});
  // A failed light switch in the operator's words: a sentence naming the
  // table by the kind of fault (light_fault codes); the driver's own text
  // goes to the log and behind the toast.
  static std::string lightFaultText(const Wording& w, const std::string& tableName, const Error& error);
  // How long a light's fault stays on screen: longer than a notice, it asks
  // for a look at the hardware.
  static constexpr int64_t kLightFaultToastMs = 10000;
  void finish(const Done& done, Status status);
  void fail(ViewId view, const Done& done, Status status);
  void switchLight(const domain::DomainContext& ctx, const std::optional<domain::BilliardTable>& table, bool on,
                   std::function<void()> then);

  // Follows the doubt about a table's light: a failed switch raises it, the
  // next successful one clears it.
  void noteLight(const std::string& tableId, domain::LightOutcome outcome);
  Status openFor(ViewId id, const std::string& tableId, const char* mode);
  void refreshEndOffer(FloorView& v);
  // Pauses (or resumes) the table's running session; the light follows the pause setting.
  void switchPlayClock(ViewId view, const std::string& tableId, bool pause, Done done);
  TableEntry tableEntry(const Wording& w, const domain::BilliardTable& t, int64_t now) const;
  // The parties waiting with their estimates, and the free tables offered to them.
  WaitlistView waitlistView(const Wording& w, int64_t now) const;
  static TariffEntry tariffEntry(const Wording& w, const domain::BilliardTariff& t);
  static ReservationEntry reservationEntry(const Wording& w, const domain::BilliardReservation& r);
  std::optional<EndDialogFigures> endDialogFigures(const Wording& w, const FloorView& v,
                                                   const std::optional<domain::BilliardTable>& table,
                                                   int64_t now) const;
  std::optional<ReservationDialogCheck> reservationCheck(const FloorView& v) const;
  // A bill's lines in the operator's language, times in the hall's zone, with
  // the receipt's heading for play on `tableName` (bill.h).
  BillView billView(const Wording& w, const domain::Bill& bill, const domain::BilliardSession& session,
                    const std::string& tableName) const;
  void publish();

  FloorDeps deps_;
  // The operations' outbox over deps_.sync (none without one).
  std::unique_ptr<domain::SyncOutbox> outbox_;
  FloorReads reads_;
  std::string businessId_;  // the scope the reads were last made for
  // This device's own hall day (the key-value store), the hall's until its
  // synced settings record exists.
  domain::HallDaySettings deviceDay_;
  // The hall's settings record as last applied; none while the hall has none.
  std::optional<domain::HallSettings> hallRecord_;

  ViewId nextView_ = 1;
  std::map<ViewId, FloorView> views_;
  std::map<ViewId, Json> published_;  // per page, without "now"
  std::set<std::string> lightDoubt_;  // table ids whose last light switch failed

  TimerId clockTimer_ = 0;
  TimerId timeTimer_ = 0;
  bool keepingTime_ = false;
  // The reminders and warnings this device has given: "booking:<id>" -> the
  // booking's start, "play:<id>" -> the end warned of (kept in deps_.kv).
  std::map<std::string, std::string> alerted_;
  void saveAlerts();
  // Chime on every open page.
  void chimeAll();
  int cacheListener_ = 0;
  int authListener_ = 0;
  int batchDepth_ = 0;
  bool dirty_ = false;
  bool pauseLightOff_ = false;
  bool warningBlink_ = false;
  void blinkLight(const domain::BilliardTable& table);

  int nextListener_ = 1;
  std::vector<std::pair<int, StateListener>> stateListeners_;
  std::vector<std::pair<int, ChimeListener>> chimeListeners_;
  // Completions of light commands may arrive after the controller is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kivora
