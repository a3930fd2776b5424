/*
 * Drives the floor screen for any number of open pages (views) in front of one domain core. Each
 * view keeps its own tab, dialog, drafts and busy counters, while FloorReads holds the shared data
 * read for the shown pages. Actions go through run(), which calls the domain with a DomainContext,
 * often waits for a light switch, re-reads, and toasts the outcome. A timer runs keepTime, which
 * marks no-shows, holds booked tables and ends prepaid play. Every change sets dirty_ inside a
 * Batch, and when the outermost Batch closes, publish() sends each page's JSON snapshot to
 * listeners if it differs from the last one sent, ignoring the clock field.
 */
#include "core/floor/floor_controller.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>

#include "core/domain/bill.h"
#include "core/domain/conflicts.h"
#include "core/domain/finance.h"
#include "core/domain/floor_time.h"
#include "core/domain/form_input.h"
#include "core/domain/outbox.h"
#include "core/domain/rate_rules.h"
#include "core/domain/sessions.h"
#include "core/domain/tables.h"
#include "core/util/time.h"

namespace kivora {

namespace d = domain;

namespace {

// Returned by every page method that is given an id not in views_.
constexpr const char* kUnknownPage = "Unknown page";

// Names the refused driver code in quotes, so a refusal shows exactly what was sent.
std::string unknownDriver(const std::string& code) { return "Unknown light driver \"" + code + "\""; }
// A new booking's default span, from the moment the dialog opens.
constexpr int64_t kReservationLeadMillis = 30 * 60 * 1000;
// The default draft runs from 30 minutes to 2 hours ahead, a booking of 90 minutes.
constexpr int64_t kReservationEndMillis = 2 * 60 * 60 * 1000;

// Absent stays absent; present text is handed to trimmedOrNone.
std::optional<std::string> noteOrNone(const std::optional<std::string>& note) {
  if (!note) return std::nullopt;
  return d::trimmedOrNone(*note);
}

// True both for absent text and for text that is blank after trimming.
bool isEmptyText(const std::optional<std::string>& v) { return !v || d::trim(*v).empty(); }

// Where this device keeps whether a pause switches the light off.
constexpr const char* kPauseLightKey = "pause-light";
// Stored as "on" or "off"; only "on" turns the blink on at load.
constexpr const char* kWarningBlinkKey = "warning-blink";

// The end dialog's discount as typed; none when no kind is chosen or the
// figure is left empty.
d::DiscountRequest discountRequest(const std::string& kind, const std::string& field,
                                   const std::optional<std::string>& reason) {
  d::DiscountRequest r;
  // Any other kind, or a blank figure, returns the default request; callers compare its kind with
  // None to tell that no discount was asked.
  if ((kind != "amount" && kind != "percent") || d::trim(field).empty()) return r;
  r.kind = kind == "amount" ? d::DiscountKind::Amount : d::DiscountKind::Percent;
  // The figure is read with the same parser as the end amount.
  r.value = d::readAmountField(field);
  r.reason = noteOrNone(reason);
  return r;
}

// A business without a currency member passes an empty code to subunitFactor.
int64_t currencyFactor(AuthStore& auth) {
  return d::subunitFactor(stringMember(auth.state().business, "currency").value_or(""));
}

}  // namespace

// Publication waits until the outermost batch ends, so one action that
// re-reads, closes its dialog and toasts sends one snapshot per page.
class FloorController::Batch {
 public:
  // Nesting is counted so that only the outermost Batch publishes.
  explicit Batch(FloorController& c) : c_(c) { ++c_.batchDepth_; }
  ~Batch() {
    // A batch that changed nothing does not publish; one that set dirty_ sends a single round of
    // snapshots.
    if (--c_.batchDepth_ == 0 && c_.dirty_) c_.publish();
  }
  // Copying is barred because each copy would decrement the depth once more.
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

 private:
  FloorController& c_;
};

// reads_ is built from deps_ after deps_ has been moved into the member, so it refers to the
// controller's own dependencies.
FloorController::FloorController(FloorDeps deps)
    : deps_(std::move(deps)),
      reads_(deps_.store, deps_.auth, deps_.clock, deps_.timers, deps_.random, deps_.log, deps_.cache) {
  businessId_ = reads_.scope().businessId;
  if (deps_.kv) {
    // The device's stored hall day is loaded before any read, so the first reads already count
    // days with it.
    deviceDay_ = d::loadHallDay(*deps_.kv);
    reads_.setHallDay(deviceDay_);
    // Anything other than "off" leaves the light on during a pause.
    if (auto stored = deps_.kv->get(kPauseLightKey)) pauseLightOff_ = *stored == "off";
    if (auto stored = deps_.kv->get(kWarningBlinkKey)) warningBlink_ = *stored == "on";
  }
  // Without a sync dependency there is no outbox, and context() passes a null outbox to the
  // domain.
  if (deps_.sync) outbox_ = std::make_unique<d::SyncOutbox>(*deps_.sync, deps_.random, deps_.log);
  // A cache change reloads only the marked reads, and the outer Batch publishes once.
  cacheListener_ = deps_.cache.subscribe([this] {
    Batch b(*this);
    loadReads(FloorReads::Mode::Marked);
    dirty_ = true;
  });
  // Any auth change goes through scopeChanged, which decides itself whether the business changed.
  authListener_ = deps_.auth.subscribe([this](const AuthState&) { scopeChanged(); });
  if (deps_.kv)
    if (auto stored = deps_.kv->get(kAlertsKey)) {
      // Parsing without exceptions yields a discarded value on bad text, which fails is_object;
      // entries whose value is not a string are dropped.
      Json kept = Json::parse(*stored, nullptr, false);
      if (kept.is_object())
        for (const auto& [key, value] : kept.items())
          if (value.is_string()) alerted_[key] = value.get<std::string>();
    }
  // Timekeeping runs whether or not a page is shown.
  timeTimer_ = deps_.timers.setInterval(kTimekeepingMillis, [this] { keepTime(); });
  // What fell due while the program was not running is done at once, under
  // the hall's settings.
  reloadHallSettings();
  keepTime();
}

FloorController::~FloorController() {
  *alive_ = false;
  // Stopping the reads first keeps their callbacks from reaching a controller that is being
  // destroyed.
  reads_.stop();
  if (clockTimer_) deps_.timers.clear(clockTimer_);
  if (timeTimer_) deps_.timers.clear(timeTimer_);
  deps_.cache.unsubscribe(cacheListener_);
  deps_.auth.unsubscribe(authListener_);
}

// --- pages

ViewId FloorController::openView() {
  // Ids only grow, so a closed page's id is never reused.
  const ViewId id = nextView_++;
  views_[id] = FloorView{};
  return id;
}

void FloorController::closeView(ViewId id) {
  if (!views_.count(id)) return;
  // Hiding first stops the reads and the clock tick when this was the last shown page.
  hide(id);
  views_.erase(id);
  // Dropping the last published snapshot keeps a later reader of published_ from seeing this page.
  published_.erase(id);
}

Wording FloorController::wording(ViewId id) const {
  const FloorView* v = view(id);
  // A copy of the shared i18n gets the page's locale, and id 0 or an unknown id keeps the default.
  I18n language = deps_.i18n;
  if (v && !v->locale.empty()) language.setLocale(v->locale);
  return Wording(std::move(language), currency(), d::HallDay(deps_.clock, reads_.hallDay()));
}

std::string FloorController::currency() const {
  const std::string code = stringMember(deps_.auth.state().business, "currency").value_or("");
  // A business without a currency falls back to the i18n default code.
  return code.empty() ? std::string(i18n::kDefaultCurrency) : code;
}

Status FloorController::setLocale(ViewId id, const std::string& locale) {
  FloorView* v = view(id);
  if (!v) return kivora::fail(kUnknownPage);
  // An unchanged locale returns before any Batch, so nothing is republished.
  if (v->locale == locale) return okStatus();
  Batch b(*this);
  v->locale = locale;
  dirty_ = true;
  return okStatus();
}

// Returns a pointer into views_, valid only until that view is erased.
FloorView* FloorController::view(ViewId id) {
  auto it = views_.find(id);
  return it == views_.end() ? nullptr : &it->second;
}

const FloorView* FloorController::view(ViewId id) const {
  auto it = views_.find(id);
  return it == views_.end() ? nullptr : &it->second;
}

bool FloorController::shown(ViewId id) const {
  const FloorView* v = view(id);
  return v && v->shown;
}

bool FloorController::anyShown() const {
  return std::any_of(views_.begin(), views_.end(), [](const auto& e) { return e.second.shown; });
}

// Collects what the shown pages need. Two pages on the same analytics period add one entry to the
// set, while each History page adds its own filter and page count.
FloorReads::Needs FloorController::needs() const {
  FloorReads::Needs n;
  for (const auto& [id, v] : views_) {
    if (!v.shown) continue;
    if (v.activeTab == "history") n.histories.push_back({v.historyFilter, v.historyPages});
    if (v.activeTab == "analytics") n.analyticsDays.insert(v.analyticsDays);
    if (v.activeTab == "settings") n.archivedTables = true;
  }
  return n;
}

void FloorController::loadReads(FloorReads::Mode mode) {
  // Hall settings are reloaded even with no page shown, so timekeeping uses the current ones.
  reloadHallSettings();
  if (!anyShown()) return;
  // The reads are loaded only for what shown pages need.
  reads_.load(mode, needs());
  // An open end dialog follows the new reads, or keeps its session if that session ended
  // elsewhere.
  for (auto& [id, v] : views_) refreshEndOffer(v);
  dirty_ = true;
}

std::optional<d::DomainContext> FloorController::context() {
  // No context while the scope is not ready or the store has no database; callers treat this as
  // "not ready".
  if (!reads_.scope().ready) return std::nullopt;
  auto db = deps_.store.database();
  if (!db) return std::nullopt;
  // The light-fault callback may come after destruction, so it holds only a weak reference to the
  // alive flag.
  std::weak_ptr<bool> alive = alive_;
  // Light failures are shown on every page: whoever is at the table sees it.
  return d::DomainContext{**db,
                          deps_.clock,
                          deps_.random,
                          deps_.log,
                          outbox_.get(),
                          deps_.light,
                          &deps_.auth,
                          [this, alive](const std::string& tableName, const Error& error) {
                            auto live = alive.lock();
                            if (!live || !*live) return;
                            toastEveryPage(
                                ToastKind::Error, [&](const Wording& w) { return lightFaultText(w, tableName, error); },
                                kLightFaultToastMs, error.message);
                          },
                          reads_.hallDay(),
                          reads_.pricing()};
}

// --- lifecycle

void FloorController::show(ViewId id) {
  FloorView* v = view(id);
  if (!v) return;
  Batch b(*this);
  // Worked out before this view is marked shown, so first is true only when no other page was
  // shown.
  const bool first = !anyShown();
  // What the page chose before it showed the floor (a tab picked while its
  // first frame was still being drawn) stays: a view starts afresh when it is
  // hidden, not when it is shown.
  v->shown = true;
  if (first) {
    // The reads' own reload callback is batched too, so a reload publishes once.
    reads_.start([this](FloorReads::Mode mode) {
      Batch b(*this);
      loadReads(mode);
    });
    // The clock tick publishes, and publish drops any snapshot whose only change is the clock.
    clockTimer_ = deps_.timers.setInterval(kClockTickMillis, [this] { publish(); });
  }
  // InUse reloads what this page now needs, which may be more than the other pages asked for.
  loadReads(FloorReads::Mode::InUse);
  // The page draws from this, even when nothing changed.
  published_.erase(id);
  dirty_ = true;
}

void FloorController::hide(ViewId id) {
  FloorView* v = view(id);
  if (!v || !v->shown) return;
  Batch b(*this);
  v->shown = false;
  v->reset();  // the next show starts on the tables, no dialog open
  // With the last page hidden, the reads and the clock tick stop, while timekeeping keeps its own
  // timer.
  if (!anyShown()) {
    reads_.stop();
    if (clockTimer_) deps_.timers.clear(clockTimer_);
    clockTimer_ = 0;
  }
  dirty_ = true;
}

void FloorController::scopeChanged() {
  Batch b(*this);
  const std::string biz = reads_.scope().businessId;
  // Dialogs and filters are reset only when the business id really changed; a change in sign-in
  // alone keeps them.
  if (biz != businessId_) {
    // Open dialogs and filters belong to the business that was open.
    businessId_ = biz;
    for (auto& [id, v] : views_) {
      // Closing every dialog keeps a table from the old business from being acted on under the new
      // one.
      v.closeDialog();
      v.historyFilter = d::HistoryFilter{};
    }
  }
  loadReads(FloorReads::Mode::InUse);
  dirty_ = true;
  // What fell due while the hall was closed on this device is done now.
  keepTime();
}

void FloorController::revalidate() {
  Batch b(*this);
  loadReads(FloorReads::Mode::InUse);
  // A device back from sleep does at once what fell due meanwhile.
  keepTime();
}

// --- page state

Status FloorController::setActiveTab(ViewId id, const std::string& tab) {
  FloorView* v = view(id);
  if (!v) return kivora::fail(kUnknownPage);
  // The tab must be one of kFloorTabs; an unknown tab is refused before any change.
  if (std::find(std::begin(kFloorTabs), std::end(kFloorTabs), tab) == std::end(kFloorTabs))
    return kivora::fail("Unknown floor tab: " + tab);
  Batch b(*this);
  // The History tab's filter starts afresh each time the tab is shown.
  if (tab == "history" && v->activeTab != "history") {
    v->historyFilter = d::HistoryFilter{};
    // Paging restarts at the first page together with the filter.
    v->historyPages = 1;
  }
  v->activeTab = tab;
  loadReads(FloorReads::Mode::InUse);
  dirty_ = true;
  return okStatus();
}

Status FloorController::setAnalyticsDays(ViewId id, int days) {
  FloorView* v = view(id);
  if (!v) return kivora::fail(kUnknownPage);
  // Only the listed periods are accepted, so the reads never load an arbitrary span.
  if (std::find(d::kAnalyticsPeriods.begin(), d::kAnalyticsPeriods.end(), days) == d::kAnalyticsPeriods.end())
    return kivora::fail("Analytics period must be 7, 30 or 90 days");
  Batch b(*this);
  v->analyticsDays = days;
  loadReads(FloorReads::Mode::InUse);
  dirty_ = true;
  return okStatus();
}

Status FloorController::setHistoryFilter(ViewId id, const Json& filter) {
  FloorView* v = view(id);
  if (!v) return kivora::fail(kUnknownPage);
  Batch b(*this);
  auto next = d::HistoryFilter::fromJson(filter);
  // A changed filter starts again at page one, while the same filter keeps the pages already
  // shown.
  if (next != v->historyFilter) v->historyPages = 1;
  v->historyFilter = std::move(next);
  loadReads(FloorReads::Mode::InUse);
  dirty_ = true;
  return okStatus();
}

Status FloorController::showMoreHistory(ViewId id) {
  FloorView* v = view(id);
  if (!v) return kivora::fail(kUnknownPage);
  Batch b(*this);
  // No read yet, or a read with nothing more, leaves the page count as it is, so a click while
  // loading adds nothing.
  const auto* read = reads_.history(v->historyFilter, v->historyPages);
  if (read && read->more) ++v->historyPages;
  loadReads(FloorReads::Mode::InUse);
  dirty_ = true;
  return okStatus();
}

// Validates the fields given, merges them into the current day, then saves to the hall's synced
// settings when a hall is open, else to this device's store. With neither, the new day is applied
// for this run only.
Status FloorController::setHallDay(const Json& settings, ViewId id) {
  const Wording w = wording(id);
  if (!settings.is_object()) return kivora::fail("Hall day settings must be an object");
  if (auto zone = settings.find("timeZone"); zone != settings.end()) {
    // The zone must be a string and a valid name.
    if (!zone->is_string() || !d::validZoneName(zone->get<std::string>()))
      return kivora::fail(w.t("billiard.settings.hallDay.unknownZone"));
    const std::string name = zone->get<std::string>();
    // A non-empty name must also give an offset at the present instant, and an empty name skips
    // this check.
    if (!name.empty() && !deps_.clock.zoneOffsetMinutes(name, deps_.clock.nowMillis()))
      return kivora::fail(w.t("billiard.settings.hallDay.unknownZone"));
  }
  // The hour must be an integer from 0 to 23.
  if (auto hour = settings.find("dayStartHour"); hour != settings.end())
    if (!hour->is_number_integer() || hour->get<int64_t>() < 0 || hour->get<int64_t>() > 23)
      return kivora::fail("Day start hour must be 0 to 23");
  // Only the keys present in the request replace the current values, so sending just dayStartHour
  // keeps the zone.
  Json merged = reads_.hallDay().toJson();
  for (const char* key : {"timeZone", "dayStartHour"})
    if (settings.contains(key)) merged[key] = settings[key];
  // Starts from the stored record, or from the live pricing and day, so saving the day does not
  // drop the pricing.
  d::HallSettings next = hallSettingsToSave();
  next.day = d::HallDaySettings::fromJson(merged);
  Batch b(*this);
  if (auto ctx = context()) {
    // The hall's day is the hall's: written into its synced settings.
    if (Status saved = d::saveHallSettings(*ctx, reads_.scope().businessId, next); !saved) return saved;
    // The record is updated only after the write succeeded.
    hallRecord_ = next;
  } else if (deps_.kv) {
    // No hall open: this device's own day, the hall's until it has a record.
    if (Status saved = d::saveHallDay(*deps_.kv, next.day); !saved) return saved;
    deviceDay_ = next.day;
  }
  // Applied after saving, so the reads and caches switch to the new day in the same batch.
  applyHallSettings(next);
  return okStatus();
}

// The stored record when there is one; otherwise the pricing and day now in use, so a first save
// keeps what the hall already runs on.
d::HallSettings FloorController::hallSettingsToSave() const {
  if (hallRecord_) return *hallRecord_;
  d::HallSettings s;
  s.pricing = reads_.pricing().settings;
  s.day = reads_.hallDay();
  return s;
}

// Reads the hall's stored settings, with this device's day as the fallback, and applies them only
// when they differ from the last record.
void FloorController::reloadHallSettings() {
  std::optional<d::HallSettings> record;
  if (auto ctx = context()) {
    auto read = d::readHallSettings(*ctx, reads_.scope().businessId, deviceDay_);
    // On a failed read the settings in use stay as they are, and only a warning is logged.
    if (!read) {
      deps_.log.warn("[floor] reading the hall's settings failed: " + read.error());
      return;
    }
    record = *read;
  }
  // An unchanged record, including none before and none now, applies nothing.
  if (record == hallRecord_) return;
  const bool had = hallRecord_.has_value();
  hallRecord_ = record;
  // A hall without a record (or no hall open) after one that had it: the
  // defaults and this device's day.
  if (record || had) applyHallSettings(record ? *record : d::HallSettings{{}, deviceDay_});
}

// Pricing is set and end offers are recomputed on every call. The day-dependent caches are dropped
// only when the day itself changed.
void FloorController::applyHallSettings(const d::HallSettings& settings) {
  Batch b(*this);
  reads_.setPricingSettings(settings.pricing);
  for (auto& [id, v] : views_) refreshEndOffer(v);
  dirty_ = true;
  // With the same day, the counted reads stay valid and nothing is invalidated.
  if (settings.day == reads_.hallDay()) return;
  reads_.setHallDay(settings.day);
  // Every read that counts days is made again with the new day.
  for (const char* name : {"billiard_dashboard", "billiard_sessions", "billiard_daily_revenue", "billiard_table_revenue",
                           "billiard_analytics_report"})
    deps_.cache.invalidate(Json::array({name}));
}

// Maps each field to its message in the page's language, keyed by field name for the form.
Json FloorController::fieldErrorsJson(const Wording& w, const d::FieldErrors& errors) {
  Json out = Json::object();
  for (const auto& [field, key] : errors) out[field] = w.t(key);
  return out;
}

// Form errors come back as a successful {saved:false, errors} result so the form can show them;
// only a missing hall or a failed write is an error.
Result<Json> FloorController::saveHallPricing(const Json& form, ViewId id) {
  const Wording w = wording(id);
  d::FieldErrors errors;
  d::HallSettings next = hallSettingsToSave();
  // Each reader falls back to the current value for a field it cannot read and records the error
  // for that field.
  next.pricing = d::readPricingForm(form, next.pricing, errors);
  next.time = d::readFloorTimeForm(form, next.time, errors);
  if (!errors.empty()) return Json{{"saved", false}, {"errors", fieldErrorsJson(w, errors)}};
  auto ctx = context();
  if (!ctx) return kivora::fail(w.t("billiard.settings.pricing.noHall"));
  // The write comes before the record and reads change, so a failed save changes nothing here.
  if (Status saved = d::saveHallSettings(*ctx, reads_.scope().businessId, next); !saved) return saved.takeError();
  Batch b(*this);
  hallRecord_ = next;
  applyHallSettings(next);
  return Json{{"saved", true}};
}

Json FloorController::hallPricingJson(ViewId id) const {
  const Wording w = wording(id);
  const d::PricingSettings& p = reads_.pricing().settings;
  Json j = d::pricingSettingsJson(p);
  // Null when no base rate is set, so the page can show the fallback below.
  j["baseHourlyRateText"] = p.baseHourlyRate ? Json(w.money(*p.baseHourlyRate)) : Json(nullptr);
  j["minimumChargeText"] = w.money(p.minimumCharge);
  // What unlimited play without a tariff starts on while no base rate is set.
  const auto first = d::startingBasis(std::nullopt, reads_.tariffs(), d::PricingSettings{});
  j["firstTariffRateText"] = first ? Json(w.money(first->hourlyRate())) : Json(nullptr);
  j["roundingChoices"] = Json::array();
  // The block sizes the rounding control may offer.
  for (int block : d::kRoundingBlocks) j["roundingChoices"].push_back(block);
  // The floor-time settings are merged into the same object, so one form reads both.
  j.update(d::floorTimeSettingsJson(floorTime()));
  return j;
}

Json FloorController::rateRulesJson(ViewId id) const {
  const Wording w = wording(id);
  Json out = Json::array();
  for (const d::RateRule& r : reads_.pricing().rules) {
    d::RuleTexts texts;
    texts.rateText = r.hourlyRate ? w.t("billiard.rateRule.perHour", {{"amount", w.money(*r.hourlyRate)}})
                                  : w.t("billiard.rateRule.percentOf", {{"percent", d::plainNumber(*r.percent)}});
    out.push_back(d::rateRuleJson(r, texts));
  }
  return out;
}

Result<Json> FloorController::saveRateRule(const Json& form, ViewId id) {
  const Wording w = wording(id);
  d::FieldErrors errors;
  d::RateRuleInput input = d::readRateRuleForm(form, errors);
  if (!errors.empty()) return Json{{"saved", false}, {"errors", fieldErrorsJson(w, errors)}};
  auto ctx = context();
  if (!ctx) return kivora::fail(w.t("billiard.settings.pricing.noHall"));
  input.businessId = reads_.scope().businessId;
  // Without a given sortOrder, a new rule gets one past the highest it saw, and an edited rule
  // keeps its own. With orders 0, 1 and 4, a new rule gets 5, and editing the rule at 1 keeps 1.
  if (!form.contains("sortOrder")) {
    // A new rule goes last; an edited one keeps its place.
    int64_t order = 0;
    for (const d::RateRule& r : reads_.pricing().rules) {
      // The loop stops at the edited rule, so the highest order seen before it no longer matters.
      if (input.id && r.id == *input.id) {
        order = r.sortOrder;
        break;
      }
      order = std::max(order, r.sortOrder + 1);
    }
    input.rule.sortOrder = order;
  }
  auto saved = d::upsertRateRule(*ctx, input);
  if (!saved) return saved.takeError();
  Batch b(*this);
  // Dropping the rules cache makes the next read fetch the saved rule.
  deps_.cache.invalidate(Json::array({"billiard_rate_rules"}));
  dirty_ = true;
  return Json{{"saved", true}, {"id", *saved}};
}

Status FloorController::deleteRateRule(const std::string& ruleId, ViewId id) {
  const Wording w = wording(id);
  auto ctx = context();
  if (!ctx) return kivora::fail(w.t("billiard.settings.pricing.noHall"));
  // The domain's refusal is shown in the page's language.
  if (Status removed = d::deleteRateRule(*ctx, ruleId); !removed) return kivora::fail(refusalText(w, removed.error()));
  Batch b(*this);
  deps_.cache.invalidate(Json::array({"billiard_rate_rules"}));
  dirty_ = true;
  return okStatus();
}

Status FloorController::setPauseLightOff(bool off) {
  // The device store is written first, so a failed write leaves the setting unchanged.
  if (deps_.kv)
    if (Status saved = deps_.kv->set(kPauseLightKey, off ? "off" : "on"); !saved) return saved;
  Batch b(*this);
  pauseLightOff_ = off;
  dirty_ = true;
  return okStatus();
}

Status FloorController::setWarningBlink(bool on) {
  if (deps_.kv)
    if (Status saved = deps_.kv->set(kWarningBlinkKey, on ? "on" : "off"); !saved) return saved;
  Batch b(*this);
  warningBlink_ = on;
  dirty_ = true;
  return okStatus();
}

// Switches the light off, waits kBlinkMillis, then switches it back on. Each step checks the alive
// flag, because the light answers asynchronously.
void FloorController::blinkLight(const d::BilliardTable& table) {
  // The record keeps "on" throughout: the light is back within a second, and
  // a blink is this device's signal, not a change of the hall's state.
  std::weak_ptr<bool> alive = alive_;
  sendLightCommand(deps_.light, table.lightDriver, table.lightConfig, false, {}, [this, alive, table](Status off) {
    auto live = alive.lock();
    if (!live || !*live) return;
    // If the light could not go off, no timer is set and nothing is noted in doubt.
    if (!off) {
      // Nothing went dark: the warning stands without its blink.
      deps_.log.warn("[floor] warning blink of " + table.name + " failed: " + off.error());
      return;
    }
    deps_.timers.setTimeout(d::kBlinkMillis, [this, alive, table] {
      auto live = alive.lock();
      if (!live || !*live) return;
      sendLightCommand(deps_.light, table.lightDriver, table.lightConfig, true, {}, [this, alive, table](Status on) {
        auto live = alive.lock();
        if (!live || !*live) return;
        if (on) return;
        // The light may be left dark over play: said as every failed switch is.
        noteLight(table.id, d::LightOutcome::Failed);
        Error error = on.takeError();
        deps_.log.warn("[floor] light back on after the warning blink of " + table.name + " failed: " + error.message);
        toastEveryPage(
            ToastKind::Error, [&](const Wording& w) { return lightFaultText(w, table.name, error); },
            kLightFaultToastMs, error.message);
      });
    });
  });
}

// --- dialogs

std::optional<std::string> initialStartTariff(const std::vector<d::BilliardTariff>& tariffs,
                                              const std::optional<std::string>& prefill) {
  // A prefilled tariff is kept only if it still exists; otherwise the first tariff in display
  // order, or none when there are no tariffs.
  if (prefill && std::any_of(tariffs.begin(), tariffs.end(), [&](const auto& t) { return t.id == *prefill; }))
    return prefill;
  const auto ordered = d::sortTariffsForDisplay(tariffs);
  if (ordered.empty()) return std::nullopt;
  return ordered.front().id;
}

// Looks up the table in the current reads and fills the fields the dialog mode needs, all in one
// batch.
Status FloorController::openFor(ViewId id, const std::string& tableId, const char* mode) {
  FloorView* v = view(id);
  if (!v) return kivora::fail(kUnknownPage);
  auto table = reads_.table(tableId);
  if (!table) return kivora::fail(wording(id).t("billiard.error.tableNotFound", {{"id", tableId}}));
  Batch b(*this);
  if (std::string_view(mode) == "tableSettings") {
    // The light section opens with the table's stored choice and fields.
    v->lightDriver = table->lightDriver && isLightDriver(*table->lightDriver) ? table->lightDriver : std::nullopt;
    v->lightDraft = lightDraftFromConfig(table->lightConfig);
    v->editingTableSettings = std::move(table);
  } else
    v->selectedTable = std::move(table);
  v->dialogMode = mode;
  dirty_ = true;
  return okStatus();
}

Status FloorController::openStartSession(ViewId id, const std::string& tableId, std::optional<StartPrefill> prefill) {
  Batch b(*this);  // one snapshot with the prefill
  Status opened = openFor(id, tableId, "start");
  if (!opened) return opened;
  FloorView& v = *view(id);
  // Chosen from the reads now in memory, so a tariff deleted since the prefill is not preselected.
  v.startTariff = initialStartTariff(reads_.tariffs(), prefill ? prefill->tariffId : std::nullopt);
  v.startPrefill = std::move(prefill);
  return opened;
}

Status FloorController::openEndSession(ViewId id, const std::string& tableId) {
  Batch b(*this);  // one snapshot with the offer
  Status opened = openFor(id, tableId, "end");
  if (!opened) return opened;
  FloorView& v = *view(id);
  // Clearing the basis forces refreshEndOffer to quote again, even for the same session.
  v.endOfferBasis.clear();  // the offer is made afresh for this opening
  refreshEndOffer(v);
  dirty_ = true;
  return opened;
}

Status FloorController::openTransferDialog(ViewId id, const std::string& tableId) {
  return openFor(id, tableId, "transfer");
}

Status FloorController::openTableSettings(ViewId id, const std::string& tableId) {
  return openFor(id, tableId, "tableSettings");
}

Status FloorController::openReservationDialog(ViewId id, const std::optional<std::string>& tableId,
                                              const std::optional<std::string>& reservationId) {
  FloorView* v = view(id);
  if (!v) return kivora::fail(kUnknownPage);
  std::optional<d::BilliardTable> table;
  std::optional<d::BilliardReservation> reservation;
  // Empty ids count as absent, so the page can send "" for no choice.
  if (tableId && !tableId->empty()) {
    table = reads_.table(*tableId);
    if (!table) return kivora::fail(wording(id).t("billiard.error.tableNotFound", {{"id", *tableId}}));
  }
  if (reservationId && !reservationId->empty()) {
    reservation = reads_.reservation(*reservationId);
    if (!reservation)
      return kivora::fail(wording(id).t("billiard.error.reservationNotFound", {{"id", *reservationId}}));
  }
  Batch b(*this);
  // The draft the dialog opens with: the booking's own choices, or the
  // preselected (else the first) table from half an hour to two hours ahead
  // on the core's clock.
  ReservationDraft draft;
  // An edited booking opens with its own table and times.
  if (reservation) {
    draft = ReservationDraft{reservation->tableId, reservation->reservedFrom, reservation->reservedUntil};
  } else {
    if (table)
      draft.tableId = table->id;
    else if (!reads_.tables().empty())
      draft.tableId = reads_.tables().front().id;
    // The core's clock, not the page's, sets the default span.
    const int64_t now = deps_.clock.nowMillis();
    draft.from = isoFromMillis(now + kReservationLeadMillis);
    draft.until = isoFromMillis(now + kReservationEndMillis);
  }
  v->reservationDraft = std::move(draft);
  // The selected table is replaced only when one was given.
  if (table) v->selectedTable = std::move(table);
  v->editingReservation = std::move(reservation);
  v->dialogMode = "reservation";
  dirty_ = true;
  return okStatus();
}

Status FloorController::openCreateTable(ViewId id) {
  FloorView* v = view(id);
  if (!v) return kivora::fail(kUnknownPage);
  Batch b(*this);
  v->dialogMode = "createTable";
  dirty_ = true;
  return okStatus();
}

Status FloorController::closeDialog(ViewId id) {
  FloorView* v = view(id);
  if (!v) return kivora::fail(kUnknownPage);
  Batch b(*this);
  v->closeDialog();
  dirty_ = true;
  return okStatus();
}

Status FloorController::editEndAmount(ViewId id, const std::string& amountField) {
  FloorView* v = view(id);
  if (!v) return kivora::fail(kUnknownPage);
  // Edits sent after the end dialog closed are accepted and ignored, so a late keystroke is not an
  // error.
  if (v->dialogMode != "end") return okStatus();
  Batch b(*this);
  v->endAmountField = amountField;
  dirty_ = true;
  return okStatus();
}

Status FloorController::editEndDiscount(ViewId id, const std::string& kind, const std::string& field) {
  FloorView* v = view(id);
  if (!v) return kivora::fail(kUnknownPage);
  if (v->dialogMode != "end") return okStatus();
  Batch b(*this);
  v->endDiscountKind = kind;
  v->endDiscountField = field;
  dirty_ = true;
  return okStatus();
}

Status FloorController::editReservationDraft(ViewId id, ReservationDraft draft) {
  FloorView* v = view(id);
  if (!v) return kivora::fail(kUnknownPage);
  if (v->dialogMode != "reservation") return okStatus();
  Batch b(*this);
  v->reservationDraft = std::move(draft);
  dirty_ = true;
  return okStatus();
}

Result<LightDraft> FloorController::editLightDraft(ViewId id, std::optional<std::string> driver, LightDraft draft) {
  FloorView* v = view(id);
  if (!v) return kivora::fail(kUnknownPage);
  if (driver && !isLightDriver(*driver)) return kivora::fail(unknownDriver(*driver));
  // Outside the settings dialog the draft is returned unchanged and not kept.
  if (v->dialogMode != "tableSettings") return draft;
  // Merged with the previous draft, so defaults follow a changed choice.
  if (v->lightDraft) draft = followChoiceDefaults(*v->lightDraft, std::move(draft));
  Batch b(*this);
  v->lightDriver = std::move(driver);
  v->lightDraft = draft;
  dirty_ = true;
  return draft;
}

// Keeps the end dialog's offer in step with its session. It quotes again only when the session,
// its start or its tariff changed, and it then resets the typed amount to the new offer.
void FloorController::refreshEndOffer(FloorView& v) {
  if (v.dialogMode != "end" || !v.selectedTable) return;
  // Follow the table as last read while it still holds the session the dialog
  // opened for; once that session has ended or moved (another page or device
  // acted), the dialog keeps it as it was until its operator acts.
  const auto& opened = v.selectedTable->activeSession;
  if (auto current = reads_.table(v.selectedTable->id)) {
    const auto& now = current->activeSession;
    // Follows the latest read only while it shows the same session; a dialog opened without a
    // session always follows.
    if (!opened || (now && now->id == opened->id)) v.selectedTable = std::move(current);
  }
  const auto& session = v.selectedTable->activeSession;
  // A change in any of the three parts means a new offer. Switching the tariff from "a" to "b"
  // changes the basis, so the quote is made again.
  const std::string basis =
      session ? session->id + "|" + session->startedAt + "|" + session->tariffId.value_or("") : std::string("-");
  if (basis == v.endOfferBasis) return;
  v.endOfferBasis = basis;
  v.endAmountField.reset();  // the field takes the new offer
  // The offer counts play without its pauses.
  v.endOffer.reset();
  v.endQuote.reset();
  if (session) {
    const d::HallDay day(deps_.clock, reads_.hallDay());
    // The quote is taken at the present instant with the hall day and pricing now in use, and the
    // offer is its total.
    v.endQuote = d::quoteSession(*session, reads_.tariffs(), v.selectedTable->type, reads_.pricing(), &day,
                                 deps_.clock.nowMillis(), false);
    // A session that cannot be quoted leaves both the offer and the quote empty.
    if (v.endQuote) v.endOffer = v.endQuote->total;
  }
}

// --- the action runner

std::string FloorController::refusalText(const Wording& w, const std::string& error) {
  // Operations refuse with fixed English texts; the operator reads them in
  // the language of the moment.
  static constexpr std::pair<const char*, const char*> kRefusals[] = {
      {d::kSessionNotRunning, "billiard.error.sessionEnded"},
      {d::kTargetNotFree, "billiard.error.targetNotFree"},
      {d::kSessionNotFound, "billiard.error.sessionNotFound"},
      {d::kSessionMovedAway, "billiard.error.sessionMovedAway"},
      {d::kTableBusy, "billiard.error.tableBusy"},
      {d::kAmountInvalid, "billiard.error.amountInvalid"},
      {d::kTariffNameRequired, "billiard.error.tariffName"},
      {d::kTariffMinutesInvalid, "billiard.error.tariffMinutes"},
      {d::kTariffPriceInvalid, "billiard.error.tariffPrice"},
      {d::kTableNameRequired, "billiard.error.tableName"},
      {d::kSortOrderInvalid, "billiard.error.sortOrder"},
      {d::kTableHasHistory, "billiard.error.tableHasHistory"},
      {d::kTableInPlay, "billiard.error.tableInPlay"},
      {d::kNotPaidTwice, "billiard.error.notPaidTwice"},
      {d::kPaymentNotOfPlay, "billiard.error.paymentNotOfPlay"},
      {d::kVoidNeedsReason, "billiard.error.voidReason"},
      {d::kVoidPlayNeedsReason, "billiard.error.voidPlayReason"},
      {d::kDiscountInvalid, "billiard.error.discountInvalid"},
      {d::kDiscountNeedsReason, "billiard.error.discountReason"},
      {d::kSessionPaused, "billiard.error.sessionPaused"},
      {d::kSessionNotPaused, "billiard.error.sessionNotPaused"},
      {d::kEndByPassed, "billiard.error.bookingBegun"},
      {d::kCapacityInvalid, "billiard.error.capacity"},
      {d::kPartyNameRequired, "billiard.error.partyName"},
      {d::kPartySizeInvalid, "billiard.error.partySize"},
      {d::kPartyNotWaiting, "billiard.error.partyNotWaiting"},
      {d::kPartyDoesNotFit, "billiard.error.partyDoesNotFit"},
      {d::kRuleNotFound, "billiard.rateRule.error.notFound"},
  };
  // Only exact matches are translated; any other error text is shown as it came.
  for (const auto& [english, key] : kRefusals)
    if (error == english) return w.t(key);
  return error;
}

// These refusals are matched in their English form, so this check must run before refusalText
// translates them.
bool FloorController::shownInForm(const std::string& error) {
  // The form that was sent shows these beside their field; a toast on top
  // would only cover the form.
  for (const char* refusal : {d::kTariffNameRequired, d::kTariffMinutesInvalid, d::kTariffPriceInvalid,
                              d::kTableNameRequired, d::kSortOrderInvalid, d::kCapacityInvalid, d::kTableHasHistory})
    if (error == refusal) return true;
  return false;
}

std::string FloorController::paymentLabel(const Wording& w, const std::string& method) {
  // Known methods are translated, and any other method is shown as stored.
  if (std::find(d::kPaymentMethods.begin(), d::kPaymentMethods.end(), method) != d::kPaymentMethods.end())
    return w.t("payment." + method);
  return method;
}

namespace {

// Rounds half up: 0.125 gives floor(12.5 + 0.5) = 13.
int64_t roundedPercent(double share) { return static_cast<int64_t>(std::floor(share * 100 + 0.5)); }

// The change from the previous figure in whole percent; none without one.
Json changePercent(double now, double before) {
  // No change figure without a positive base. A move from 100 to 120 gives 20.
  if (before <= 0) return nullptr;
  return roundedPercent((now - before) / before);
}

}  // namespace

Json FloorController::analyticsReportJson(const Wording& w, const d::AnalyticsReport& r) const {
  // Locales whose CSV separator is a semicolon also get a comma as their decimal mark.
  const bool comma = i18n::csvSeparator(w.locale()) == ';';
  auto percentText = [&](double share) {
    return w.t("billiard.analytics.percent", {{"value", roundedPercent(share)}});
  };
  auto decimal = [&](double v) {
    // One decimal place, rounded half up: 2.46 gives 25 tenths, shown as "2.5".
    const int64_t tenths = static_cast<int64_t>(std::floor(v * 10 + 0.5));
    return std::to_string(tenths / 10) + (comma ? "," : ".") + std::to_string(tenths % 10);
  };
  auto changeText = [&](double now, double before) -> std::string {
    const Json change = changePercent(now, before);
    if (change.is_null()) return "";
    const int64_t v = change.get<int64_t>();
    // A plus sign marks a rise; a fall carries the minus from the number, and zero has no sign.
    return (v > 0 ? "+" : "") + w.t("billiard.analytics.percent", {{"value", v}});
  };
  // Pads to two digits: 7 becomes "07:00".
  auto hourText = [](int h) { return (h < 10 ? "0" : "") + std::to_string(h) + ":00"; };

  auto figure = [&](const char* key, const char* label, double now, double before, std::string nowText,
                    std::string beforeText) {
    return Json{{"key", key},
                {"label", w.t(label)},
                {"text", std::move(nowText)},
                {"previousText", std::move(beforeText)},
                {"value", now},
                {"previous", before},
                {"change", changePercent(now, before)},
                {"changeText", changeText(now, before)}};
  };
  const auto& c = r.current;
  const auto& p = r.previous;
  Json figures = Json::array({
      figure("revenue", "billiard.analytics.totalRevenue", c.revenue, p.revenue, w.money(c.revenue),
             w.money(p.revenue)),
      figure("sessions", "billiard.analytics.totalSessions", static_cast<double>(c.sessions),
             static_cast<double>(p.sessions), std::to_string(c.sessions), std::to_string(p.sessions)),
      figure("averagePerSession", "billiard.analytics.avgCheck", c.averagePerSession, p.averagePerSession,
             w.money(c.averagePerSession), w.money(p.averagePerSession)),
      figure("averageMinutes", "billiard.analytics.avgPlay", static_cast<double>(c.averageMinutes),
             static_cast<double>(p.averageMinutes), w.duration(c.averageMinutes), w.duration(p.averageMinutes)),
      figure("utilisation", "billiard.analytics.utilisation", c.utilisation, p.utilisation, percentText(c.utilisation),
             percentText(p.utilisation)),
      figure("noShows", "billiard.analytics.noShows", static_cast<double>(c.noShows), static_cast<double>(p.noShows),
             std::to_string(c.noShows), std::to_string(p.noShows)),
      figure("averageWait", "billiard.analytics.avgWait", static_cast<double>(c.averageWaitMinutes),
             static_cast<double>(p.averageWaitMinutes), w.duration(c.averageWaitMinutes),
             w.duration(p.averageWaitMinutes)),
  });

  Json days = Json::array();
  for (const auto& day : r.days)
    days.push_back(Json{{"date", day.date},
                        {"label", day.date.substr(5)},
                        {"percent", std::min<int64_t>(100, roundedPercent(day.utilisation))},
                        {"text", percentText(day.utilisation)}});
  Json tables = Json::array();
  for (const auto& t : r.tables)
    tables.push_back(Json{{"name", t.tableName},
                          {"percent", std::min<int64_t>(100, roundedPercent(t.utilisation))},
                          {"text", percentText(t.utilisation)},
                          {"previousPercent", std::min<int64_t>(100, roundedPercent(t.previousUtilisation))},
                          {"previousText", percentText(t.previousUtilisation)},
                          {"playedText", w.duration(t.playedMinutes)}});

  // Hours in the order of the hall's day, from the hour it starts.
  const int firstHour = reads_.hallDay().dayStartHour;
  Json hours = Json::array();
  // Columns start at the hall's first hour and wrap past the last hour back to 0, so a day
  // starting late still reads left to right.
  for (int i = 0; i < d::kHeatHours; ++i) hours.push_back(hourText((firstHour + i) % d::kHeatHours));
  Json rows = Json::array();
  for (int wd = 0; wd < d::kHeatDays; ++wd) {
    const std::string day = w.t("billiard.analytics.weekday." + std::to_string(wd));
    Json cells = Json::array();
    for (int i = 0; i < d::kHeatHours; ++i) {
      const int h = (firstHour + i) % d::kHeatHours;
      const double v = r.heat[wd][h];
      cells.push_back(Json{
          {"value", v},
          {"text", decimal(v)},
          {"level", r.heatMax > 0 ? roundedPercent(v / r.heatMax) : 0},
          {"label", w.t("billiard.analytics.heatCell", {{"day", day}, {"hour", hourText(h)}, {"value", decimal(v)}})}});
    }
    rows.push_back(Json{{"label", day}, {"cells", std::move(cells)}});
  }
  Json peaks = Json::array();
  for (int h : r.peakHours)
    peaks.push_back(Json{{"hour", h},
                         {"label", hourText(h) + "–" + hourText((h + 1) % d::kHeatHours)},
                         {"text", decimal(r.hourly[h])}});

  auto shares = [&](const std::vector<d::RevenueShare>& list, const auto& labelOf) {
    double highest = 0;
    // Bars for both periods share one scale, so the previous period's bar is comparable.
    for (const auto& s : list) highest = std::max({highest, s.revenue, s.previousRevenue});
    Json out = Json::array();
    for (const auto& s : list)
      out.push_back(Json{{"key", s.key},
                         {"label", labelOf(s)},
                         {"sessions", s.sessions},
                         {"revenueText", w.money(s.revenue)},
                         {"previousRevenueText", w.money(s.previousRevenue)},
                         {"widthPercent", highest > 0 ? roundedPercent(s.revenue / highest) : 0},
                         {"previousWidthPercent", highest > 0 ? roundedPercent(s.previousRevenue / highest) : 0},
                         {"change", changePercent(s.revenue, s.previousRevenue)},
                         {"changeText", changeText(s.revenue, s.previousRevenue)}});
    return out;
  };
  const std::string none = "—";
  Json byTariff = shares(r.byTariff, [&](const d::RevenueShare& s) {
    // An empty key is play without a tariff, and "?" is a tariff that no longer exists.
    if (s.key.empty()) return w.t("billiard.sessionStart.noTariff");
    if (s.key == "?") return w.t("billiard.analytics.deletedTariff");
    return s.name;
  });
  Json byPayment =
      shares(r.byPayment, [&](const d::RevenueShare& s) { return s.key.empty() ? none : paymentLabel(w, s.key); });
  Json byType = shares(r.byTableType, [&](const d::RevenueShare& s) {
    if (s.key.empty()) return none;
    if (std::find(d::kTableTypes.begin(), d::kTableTypes.end(), s.key) != d::kTableTypes.end())
      return w.t("billiard.tableType." + s.key);
    return s.key;
  });
  return Json{{"figures", std::move(figures)},
              {"tableCount", r.tableCount},
              {"days", std::move(days)},
              {"tables", std::move(tables)},
              {"heat", Json{{"hours", std::move(hours)}, {"rows", std::move(rows)}, {"maxText", decimal(r.heatMax)}}},
              {"peaks", std::move(peaks)},
              {"byTariff", std::move(byTariff)},
              {"byPayment", std::move(byPayment)},
              {"byTableType", std::move(byType)}};
}

void FloorController::toast(ViewId id, ToastKind kind, const std::string& message, std::optional<int64_t> durationMs,
                            std::string details) {
  deps_.toasts.add(kind, message, durationMs, id, std::move(details));
}

void FloorController::toastEveryPage(ToastKind kind, const std::function<std::string(const Wording&)>& message,
                                     std::optional<int64_t> durationMs, const std::string& details) {
  // With no page open, one toast goes out under id 0 in the default language.
  if (views_.empty()) return toast(0, kind, message(wording(0)), durationMs, details);
  // Pages speaking one language share the words; each page gets its own toast.
  for (const auto& [id, v] : views_) toast(id, kind, message(wording(id)), durationMs, details);
}

std::string FloorController::lightFaultText(const Wording& w, const std::string& tableName, const Error& error) {
  return w.t(lightFaultKey(error.code), {{"table", tableName}});
}

void FloorController::finish(const Done& done, Status status) {
  // Done is optional; callers may pass none.
  if (done) done(std::move(status));
}

// Shows the error as a toast and passes the same status on.
void FloorController::fail(ViewId id, const Done& done, Status status) {
  toast(id, ToastKind::Error, status.error());
  finish(done, std::move(status));
}

// Switches the light for play, notes the outcome for the table's card, then continues with `then`,
// unless the controller is gone by then.
void FloorController::switchLight(const d::DomainContext& ctx, const std::optional<d::BilliardTable>& table, bool on,
                                  std::function<void()> then) {
  std::weak_ptr<bool> alive = alive_;
  d::switchLightForPlay(
      ctx, table, on,
      [this, alive, id = table ? table->id : std::string(), then = std::move(then)](d::LightOutcome outcome) {
        auto live = alive.lock();
        if (!live || !*live) return;
        noteLight(id, outcome);
        then();
      });
}

void FloorController::noteLight(const std::string& tableId, d::LightOutcome outcome) {
  // Without a table, or when nothing was switched, the doubt set is left alone.
  if (tableId.empty() || outcome == d::LightOutcome::Unchanged) return;
  // A failure adds the table to the doubt set, and a success clears it. Publishing happens only
  // when the set really changed, and inside a batch publish only marks dirty_.
  const bool changed =
      outcome == d::LightOutcome::Failed ? lightDoubt_.insert(tableId).second : lightDoubt_.erase(tableId) > 0;
  if (changed) publish();
}

// Identifies an open dialog by mode, table and booking. Empty when no dialog is open.
std::string FloorController::dialogKey(const FloorView& v) {
  if (!v.dialogMode) return {};
  const auto& table = *v.dialogMode == "tableSettings" ? v.editingTableSettings : v.selectedTable;
  return *v.dialogMode + "|" + (table ? table->id : std::string()) + "|" +
         (v.editingReservation ? v.editingReservation->id : std::string());
}

FloorController::Operation FloorController::now(std::function<Status(const d::DomainContext&)> op) {
  // Adapts an operation that finishes at once to the asynchronous Operation form, settling before
  // it returns.
  return [op = std::move(op)](const d::DomainContext& ctx, Settle settle) { settle(Outcome{op(ctx)}); };
}

// The shared path for every action: check the page and context, mark the page busy, run the
// operation, then on its outcome clear the busy mark, translate and toast a refusal or re-read,
// close the dialog and toast success, and finally call done.
void FloorController::run(ViewId id, const Action& action, Operation operation, Done done) {
  if (!view(id)) return finish(done, kivora::fail(kUnknownPage));
  auto ctx = context();
  // A missing context is toasted as not ready and never reaches the domain.
  if (!ctx) return fail(id, done, kivora::fail(wording(id).t("billiard.error.notReady")));
  Batch b(*this);
  FloorView& started = *view(id);
  // A pointer-to-member picks which busy counter this action raises, and the callback lowers the
  // same one.
  if (action.busy) ++(started.busy.*action.busy);
  // The dialog the action came from: a light answering late must not close
  // another dialog the operator has opened since.
  const std::string dialog = dialogKey(started);
  dirty_ = true;
  operation(*ctx, [this, id, action, done, dialog](Outcome outcome) {
    Batch b(*this);
    dirty_ = true;
    // The page may have gone meanwhile: the data still changed for the others.
    FloorView* v = view(id);
    if (v && action.busy) --(v->busy.*action.busy);
    // Nothing happened, so nothing is re-read, toasted or closed.
    if (outcome.nothing) return finish(done, okStatus());
    // Made now, in the language the page speaks now.
    const Wording w = wording(id);
    if (!outcome.status) {
      // Checked on the English text, before translation replaces it.
      const bool inForm = shownInForm(outcome.status.error());
      const std::string error = refusalText(w, outcome.status.error());
      outcome.status = kivora::fail(error);
      if (action.logTag) deps_.log.warn(std::string("[") + action.logTag + "] " + error);
      if (!inForm) {
        // A refusal with details, such as a light fault, stays on screen for the light-fault
        // duration.
        const bool detailed = !outcome.details.empty();
        toast(id, ToastKind::Error, action.errorKey ? w.t(action.errorKey, {{"error", error}}) : error,
              detailed ? std::optional<int64_t>(kLightFaultToastMs) : std::nullopt, std::move(outcome.details));
      }
      return finish(done, std::move(outcome.status));
    }
    switch (action.reread) {
      case Reread::Floor: reads_.refreshFloor(); break;
      case Reread::Tables: reads_.refreshTables(); break;
      case Reread::Tariffs: reads_.refreshTariffs(); break;
    }
    // The dialog closes only if it is still the one the action came from.
    if (v && action.closesDialog && dialogKey(*v) == dialog) v->closeDialog();
    if (action.toast) {
      // Toast parameters are fixed when the action is made, for example the minutes of an
      // extension.
      toast(id, ToastKind::Success, w.t(action.toast, std::span<const i18n::Param>(action.toastParams)));
    }
    finish(done, okStatus());
  });
}

// --- the actions, one row each

void FloorController::startSession(ViewId id, const StartRequest& request, Done done) {
  d::StartSessionRequest req;
  req.businessId = reads_.scope().businessId;
  req.tableId = request.tableId;
  req.tariffId = request.tariffId;
  req.isUnlimited = request.isUnlimited;
  req.note = noteOrNone(request.note);
  if (request.untilBooking) {
    const auto booking = reads_.reservation(*request.untilBooking);
    if (!booking)
      return fail(id, done,
                  kivora::fail(wording(id).t("billiard.error.reservationNotFound", {{"id", *request.untilBooking}})));
    // Play started for a booking must end by the booking's start.
    req.endBy = booking->reservedFrom;
  }
  // The light is switched once the operation is done, and the floor is read
  // again only once the light has settled.
  // Started from the dialog that seats a waiting party: the seating is
  // recorded with the play.
  std::optional<std::string> party;
  // Only the start dialog on this same table seats its waiting party, so a start from elsewhere
  // seats nobody.
  if (const FloorView* v = view(id);
      v && v->dialogMode == "start" && v->selectedTable && v->selectedTable->id == request.tableId)
    party = v->seatingParty;
  run(
      id, {"billiard.toast.sessionStarted", {}, true, Reread::Floor, &FloorView::Busy::starting},
      [this, req, party](const d::DomainContext& ctx, Settle settle) {
        // seatParty records the seating with the start; without a party this is a plain start.
        auto started = party ? d::seatParty(ctx, *party, req) : d::startSession(ctx, req);
        if (!started) return settle(Outcome{started.takeError()});
        // The table is taken from the reads as they stood before the start, which gives the
        // light's driver and settings.
        switchLight(ctx, reads_.table(req.tableId), true, [settle] { settle(Outcome{okStatus()}); });
      },
      std::move(done));
}

void FloorController::endSession(ViewId id, const EndRequest& request, Done done) {
  const auto table = reads_.table(request.tableId);
  d::EndSessionPayment payment;
  payment.businessId = reads_.scope().businessId;
  const FloorView* v = view(id);
  // The dialog's own table name is preferred, so the payment is labelled as the operator saw it.
  if (v && v->selectedTable && v->selectedTable->id == request.tableId)
    payment.tableName = v->selectedTable->name;
  else if (table)
    payment.tableName = table->name;
  payment.amount = d::readAmountField(request.amountField);
  payment.paymentMethod = request.paymentMethod;
  payment.note = noteOrNone(request.note);
  payment.discount = discountRequest(request.discountKind, request.discountField, request.discountReason);
  // The offer this page's dialog showed for this session, kept beside what was taken.
  if (v && v->dialogMode == "end" && v->selectedTable && v->selectedTable->activeSession &&
      v->selectedTable->activeSession->id == request.sessionId) {
    payment.offeredAmount = v->endOffer;
    payment.quote = v->endQuote;  // the lines the dialog showed
  }
  run(
      id, {"billiard.toast.sessionEnded", {}, true, Reread::Floor, &FloorView::Busy::ending},
      [this, request, payment, table](const d::DomainContext& ctx, Settle settle) {
        Status ended = d::endSession(ctx, request.sessionId, request.tableId, payment);
        if (!ended) return settle(Outcome{std::move(ended)});
        switchLight(ctx, table, false, [settle] { settle(Outcome{okStatus()}); });
      },
      std::move(done));
}

void FloorController::voidSession(ViewId id, const std::string& tableId, const std::string& reason, Done done) {
  const auto table = reads_.table(tableId);
  run(
      id, {"billiard.toast.sessionVoided", {}, true, Reread::Floor, &FloorView::Busy::ending},
      [this, table, reason](const d::DomainContext& ctx, Settle settle) {
        // With no known session there is nothing to void, so the action ends quietly.
        if (!table || !table->activeSession) return settle(Outcome::noop());
        Status voided = d::voidSession(ctx, table->activeSession->id, table->id, reason);
        if (!voided) return settle(Outcome{std::move(voided)});
        switchLight(ctx, table, false, [settle] { settle(Outcome{okStatus()}); });
      },
      std::move(done));
}

void FloorController::pauseSession(ViewId id, const std::string& tableId, Done done) {
  switchPlayClock(id, tableId, true, std::move(done));
}

void FloorController::resumeSession(ViewId id, const std::string& tableId, Done done) {
  switchPlayClock(id, tableId, false, std::move(done));
}

void FloorController::switchPlayClock(ViewId id, const std::string& tableId, bool pause, Done done) {
  const auto table = reads_.table(tableId);
  run(
      id, {pause ? "billiard.toast.sessionPaused" : "billiard.toast.sessionResumed", {}},
      [this, table, pause](const d::DomainContext& ctx, Settle settle) {
        if (!table || !table->activeSession) return settle(Outcome::noop());
        const std::string& sid = table->activeSession->id;
        Status switched = pause ? d::pauseSession(ctx, sid, table->id) : d::resumeSession(ctx, sid, table->id);
        if (!switched) return settle(Outcome{std::move(switched)});
        // The light goes off with a pause when the hall wants it so, and comes
        // back on at the resume when it is off.
        const bool switchesLight = pause ? pauseLightOff_ : (pauseLightOff_ || !table->lightIsOn);
        if (!switchesLight) return settle(Outcome{okStatus()});
        switchLight(ctx, table, !pause, [settle] { settle(Outcome{okStatus()}); });
      },
      std::move(done));
}

void FloorController::extendSession(ViewId id, const std::string& tableId, int64_t minutes, Done done) {
  const auto table = reads_.table(tableId);
  run(
      id, {"billiard.toast.sessionExtended", {{"minutes", minutes}}},
      [this, table, minutes](const d::DomainContext& ctx, Settle settle) {
        if (!table || !table->activeSession) return settle(Outcome::noop());
        auto extended = d::extendSession(ctx, table->activeSession->id, minutes);
        if (!extended) return settle(Outcome{extended.takeError()});
        // Play extended after its light went off at the end plays on in the light.
        if (!table->activeSession->lightOffAt) return settle(Outcome{okStatus()});
        switchLight(ctx, table, true, [settle] { settle(Outcome{okStatus()}); });
      },
      std::move(done));
}

void FloorController::transferSession(ViewId id, const std::string& tableId, const std::string& targetTableId,
                                      Done done) {
  const auto from = reads_.table(tableId);
  const auto to = reads_.table(targetTableId);
  run(
      id,
      {"billiard.toast.sessionTransferred",
       {{"table", to ? to->name : targetTableId}},
       true,
       Reread::Floor,
       &FloorView::Busy::transferring},
      [this, from, to, targetTableId](const d::DomainContext& ctx, Settle settle) {
        if (!from || !from->activeSession) return settle(Outcome::noop());
        Status moved = d::transferSession(ctx, from->activeSession->id, from->id, targetTableId);
        if (!moved) return settle(Outcome{std::move(moved)});
        // The nested light callback runs after this operation returns, so it keeps its own copy of
        // the context.
        const d::DomainContext c = ctx;
        // The old table's light goes off before the new one's comes on, and the action settles
        // only after both.
        switchLight(c, from, false,
                    [this, c, to, settle] { switchLight(c, to, true, [settle] { settle(Outcome{okStatus()}); }); });
      },
      std::move(done));
}

void FloorController::toggleLight(ViewId id, const std::string& tableId, Done done) {
  const auto table = reads_.table(tableId);
  run(
      id, {nullptr, {}, false, Reread::Tables},
      [this, id, table, tableId](const d::DomainContext& ctx, Settle settle) {
        if (!table)
          return settle(Outcome{kivora::fail(wording(id).t("billiard.error.tableNotFound", {{"id", tableId}}))});
        std::weak_ptr<bool> alive = alive_;
        d::toggleLight(ctx, *table, [this, id, alive, settle, name = table->name, tableId](Status s) {
          auto live = alive.lock();
          if (!live || !*live) return;
          // The operator may have walked away from the table: the failure names it,
          // and the card keeps showing the doubt once the toast is gone.
          noteLight(tableId, s ? d::LightOutcome::Switched : d::LightOutcome::Failed);
          if (s) return settle(Outcome{std::move(s)});
          deps_.log.warn("[light] could not switch light (" + name + "): " + s.error());
          // The failure carries the translated fault text as its message and the raw error as
          // details, which makes run keep the toast longer.
          settle(Outcome{kivora::fail(s.code(), lightFaultText(wording(id), name, s.takeError())), false, s.error()});
        });
      },
      std::move(done));
}

void FloorController::createTable(ViewId id, const std::string& name, const std::string& type, Done done) {
  const std::string biz = reads_.scope().businessId;
  run(id, {"billiard.toast.tableCreated", {}, true}, now([biz, name, type](const d::DomainContext& ctx) -> Status {
        auto created = d::createTable(ctx, biz, name, type);
        return created ? okStatus() : created.takeError();
      }),
      std::move(done));
}

void FloorController::updateTable(ViewId id, const std::string& tableId, const d::TablePatch& patch, Done done) {
  run(id, {"billiard.toast.tableUpdated", {}, true},
      now([tableId, patch](const d::DomainContext& ctx) { return d::updateTable(ctx, tableId, patch); }),
      std::move(done));
}

void FloorController::markTableReady(ViewId id, const std::string& tableId, Done done) {
  d::TablePatch patch;
  // Marking ready is only a status patch to idle.
  patch.status = std::string(d::kStatusIdle);
  updateTable(id, tableId, patch, std::move(done));
}

void FloorController::moveTable(ViewId id, const std::string& tableId, int64_t position, Done done) {
  const std::string biz = reads_.scope().businessId;
  run(id, {nullptr, {}, false, Reread::Tables},
      now([biz, tableId, position](const d::DomainContext& ctx) { return d::moveTable(ctx, biz, tableId, position); }),
      std::move(done));
}

void FloorController::saveTableSettings(ViewId id, const std::string& tableId, const d::TableSettingsForm& form,
                                        Done done) {
  const auto table = reads_.table(tableId);
  run(id, {"billiard.toast.tableUpdated", {}, true},
      now([this, id, table, tableId, form](const d::DomainContext& ctx) -> Status {
        if (!table) return kivora::fail(wording(id).t("billiard.error.tableNotFound", {{"id", tableId}}));
        auto patch = d::tableSettingsPatch(*table, form);
        if (!patch) return patch.takeError();
        return d::updateTable(ctx, tableId, *patch);
      }),
      std::move(done));
}

void FloorController::saveTableSettings(ViewId id, const std::string& tableId, d::TableSettingsForm form,
                                        const LightDraft& lightDraft, Done done) {
  // An empty driver string means no driver.
  if (form.lightDriver && form.lightDriver->empty()) form.lightDriver.reset();
  if (form.lightDriver && !isLightDriver(*form.lightDriver)) {
    // These refusals go straight to done without a toast or the action runner.
    if (done) done(kivora::fail(unknownDriver(*form.lightDriver)));
    return;
  }
  // Returns a translation key when the draft does not suit the driver.
  if (const char* refused = lightDraftRefusal(form.lightDriver, lightDraft)) {
    if (done) done(kivora::fail(wording(id).t(refused)));
    return;
  }
  // The stored configuration is built from the draft for the chosen driver.
  form.lightConfig = lightConfigFromDraft(form.lightDriver, lightDraft);
  saveTableSettings(id, tableId, form, std::move(done));
}

void FloorController::deleteTable(ViewId id, const std::string& tableId, Done done) {
  run(id, {"billiard.toast.tableDeleted", {}, true},
      now([tableId](const d::DomainContext& ctx) { return d::deleteTable(ctx, tableId); }), std::move(done));
}

void FloorController::archiveTable(ViewId id, const std::string& tableId, bool archived, Done done) {
  run(id, {archived ? "billiard.toast.tableArchived" : "billiard.toast.tableRestored", {}, false},
      now([tableId, archived](const d::DomainContext& ctx) { return d::setTableArchived(ctx, tableId, archived); }),
      std::move(done));
}

// Tariffs re-read the tariffs only, with no success toast and their own error texts.
void FloorController::upsertTariff(ViewId id, d::TariffInput tariff, Done done) {
  tariff.businessId = reads_.scope().businessId;
  // Tariff failures use their own alert text and are logged under the upsertTariff tag.
  run(id, {nullptr, {}, false, Reread::Tariffs, nullptr, "billiard.alert.tariffSaveError", "upsertTariff"},
      now([tariff](const d::DomainContext& ctx) -> Status {
        auto saved = d::upsertTariff(ctx, tariff);
        return saved ? okStatus() : saved.takeError();
      }),
      std::move(done));
}

void FloorController::addTariff(ViewId id, Done done) {
  run(id, {nullptr, {}, false, Reread::Tariffs, nullptr, "billiard.alert.tariffSaveError", "upsertTariff"},
      now([this, id](const d::DomainContext& ctx) -> Status {
        auto added = d::addTariff(ctx, reads_.scope().businessId, reads_.tariffs(),
                                  [w = wording(id)](int64_t minutes) { return w.duration(minutes); });
        return added ? okStatus() : added.takeError();
      }),
      std::move(done));
}

void FloorController::saveTariffEdit(ViewId id, const std::string& tariffId, const std::string& nameField,
                                     const std::string& minutesField, const std::string& priceField, Done done) {
  const auto& list = reads_.tariffs();
  auto it = std::find_if(list.begin(), list.end(), [&](const d::BilliardTariff& t) { return t.id == tariffId; });
  // No input means the tariff was not found; that refusal is given inside run so it is toasted
  // like any other.
  std::optional<Result<d::TariffInput>> input;
  if (it != list.end()) {
    input = d::tariffEdit(*it, nameField, minutesField, priceField);
    // The business id is added only to a valid edit.
    if (input->ok()) (*input)->businessId = reads_.scope().businessId;
  }
  run(id, {nullptr, {}, false, Reread::Tariffs, nullptr, "billiard.alert.tariffSaveError", "upsertTariff"},
      now([this, id, input, tariffId](const d::DomainContext& ctx) -> Status {
        if (!input) return kivora::fail(wording(id).t("billiard.error.tariffNotFound", {{"id", tariffId}}));
        if (!input->ok()) return kivora::fail(input->error());
        auto saved = d::upsertTariff(ctx, **input);
        return saved ? okStatus() : saved.takeError();
      }),
      std::move(done));
}

void FloorController::deleteTariff(ViewId id, const std::string& tariffId, Done done) {
  run(id, {nullptr, {}, false, Reread::Tariffs, nullptr, "billiard.alert.tariffDeleteError", "deleteTariff"},
      now([tariffId](const d::DomainContext& ctx) { return d::deleteTariff(ctx, tariffId); }), std::move(done));
}

void FloorController::keepBothPayments(ViewId id, const std::string& sessionId, Done done) {
  run(id, {"billiard.toast.conflictResolved", {}, false},
      now([sessionId](const d::DomainContext& ctx) { return d::keepBothPayments(ctx, sessionId); }), std::move(done));
}

void FloorController::voidPayment(ViewId id, const std::string& sessionId, const std::string& transactionId,
                                  const std::string& reason, Done done) {
  run(id, {"billiard.toast.conflictResolved", {}, false},
      now([sessionId, transactionId, reason](const d::DomainContext& ctx) {
        return d::voidPayment(ctx, sessionId, transactionId, reason);
      }),
      std::move(done));
}

void FloorController::createReservation(ViewId id, d::ReservationRequest request, Done done) {
  request.businessId = reads_.scope().businessId;
  run(id, {"billiard.toast.reservationSaved", {}, true}, now([request](const d::DomainContext& ctx) -> Status {
        auto created = d::createReservation(ctx, request);
        return created ? okStatus() : created.takeError();
      }),
      std::move(done));
}

void FloorController::updateReservation(ViewId id, const std::string& reservationId, const d::ReservationPatch& patch,
                                        Done done) {
  run(id, {"billiard.toast.reservationSaved", {}, true}, now([reservationId, patch](const d::DomainContext& ctx) {
        return d::updateReservation(ctx, reservationId, patch);
      }),
      std::move(done));
}

void FloorController::saveReservation(ViewId id, d::ReservationRequest request, const std::optional<std::string>& rid,
                                      Done done) {
  // An empty or missing id saves a new booking.
  if (!rid || rid->empty()) return createReservation(id, std::move(request), std::move(done));
  d::ReservationPatch patch;
  patch.tableId = request.tableId;
  patch.clientName = request.clientName;
  // Absent optional fields go into the patch as explicit nulls instead of being left out.
  patch.clientPhone =
      request.clientPhone ? d::PatchField<std::string>(*request.clientPhone) : d::PatchField<std::string>(nullptr);
  patch.reservedFrom = request.reservedFrom;
  patch.reservedUntil = request.reservedUntil;
  patch.tariffId =
      request.tariffId ? d::PatchField<std::string>(*request.tariffId) : d::PatchField<std::string>(nullptr);
  patch.status = request.status;
  patch.note = request.note ? d::PatchField<std::string>(*request.note) : d::PatchField<std::string>(nullptr);
  updateReservation(id, *rid, patch, std::move(done));
}

void FloorController::cancelReservation(ViewId id, const std::string& reservationId, Done done) {
  run(id, {"billiard.toast.reservationCancelled", {}},
      now([reservationId](const d::DomainContext& ctx) { return d::cancelReservation(ctx, reservationId); }),
      std::move(done));
}

void FloorController::cancelTableReservation(ViewId id, const std::string& tableId, Done done) {
  const auto table = reads_.table(tableId);
  // The booking to cancel is chosen from the reads at the moment of the click.
  const auto next = d::nextReservationForTable(reads_.reservations(), tableId);
  run(id, {"billiard.toast.reservationCancelled", {}},
      now([this, id, table, next, tableId](const d::DomainContext& ctx) -> Status {
        if (!table) return kivora::fail(wording(id).t("billiard.error.tableNotFound", {{"id", tableId}}));
        // The booking is cancelled and the table freed together, or neither is.
        return d::unitOfWork(ctx, isoFromMillis(deps_.clock.nowMillis()), [&](d::Changes&) -> Status {
          if (next)
            if (Status cancelled = d::cancelReservation(ctx, next->id); !cancelled) return cancelled;
          // The table is set back to idle only when it is held as reserved.
          if (table->status != d::kStatusReserved) return okStatus();
          d::TablePatch patch;
          patch.status = std::string(d::kStatusIdle);
          return d::updateTable(ctx, tableId, patch);
        });
      }),
      std::move(done));
}

void FloorController::addToWaitlist(ViewId id, const WaitlistForm& form, Done done) {
  d::WaitlistRequest request;
  request.businessId = reads_.scope().businessId;
  request.partyName = form.partyName;
  request.phone = form.phone;
  request.note = form.note;
  run(id, {"billiard.toast.waitlistAdded", {}},
      now([request, size = form.partySize](const d::DomainContext& ctx) mutable -> Status {
        // The size is parsed inside the operation, so a bad figure is refused and toasted through
        // run.
        auto players = d::readPartySize(size);
        if (!players) return players.takeError();
        request.partySize = *players;
        auto added = d::addToWaitlist(ctx, request);
        return added ? okStatus() : added.takeError();
      }),
      std::move(done));
}

void FloorController::leaveWaitlist(ViewId id, const std::string& partyId, Done done) {
  run(id, {"billiard.toast.waitlistRemoved", {}},
      now([partyId](const d::DomainContext& ctx) { return d::leaveWaitlist(ctx, partyId); }), std::move(done));
}

Status FloorController::seatWaitingParty(ViewId id, const std::string& partyId, const std::string& tableId) {
  if (!view(id)) return kivora::fail(kUnknownPage);
  const auto party = reads_.waitingParty(partyId);
  if (!party) return kivora::fail(wording(id).t("billiard.error.partyNotWaiting"));
  std::string note = party->partyName;
  // The start note is the party name, then " — " and its note when that note is not blank.
  if (!isEmptyText(party->note)) note += " \u2014 " + *party->note;
  Batch b(*this);
  // The start dialog belongs to the tables tab.
  view(id)->activeTab = "tables";
  Status opened = openStartSession(id, tableId, StartPrefill{std::nullopt, note});
  if (!opened) return opened;
  // Recorded after the dialog opens, so the start from this dialog seats this party.
  view(id)->seatingParty = partyId;
  return opened;
}

void FloorController::arriveReservation(ViewId id, const std::string& reservationId, Done done) {
  const auto reservation = reads_.reservation(reservationId);
  // The dialog opens only when the booking is known, the page exists and a hall is open.
  if (reservation && view(id) && context()) {
    // The start dialog opens at once for a table that is not in play, whatever
    // becomes of the status change, with the tables as they stand now.
    const auto table = reads_.table(reservation->tableId);
    if (table && table->status != d::kStatusPlaying) {
      std::string note;
      // The client name and note are joined with " — ", and blank parts are skipped.
      for (const auto& part : {std::optional<std::string>(reservation->clientName), reservation->note}) {
        if (isEmptyText(part)) continue;
        if (!note.empty()) note += " \u2014 ";
        note += *part;
      }
      Batch b(*this);
      view(id)->activeTab = "tables";
      (void)openStartSession(id, table->id, StartPrefill{reservation->tariffId, note});
    }
  }
  run(id, {"billiard.toast.reservationSaved", {}},
      now([this, id, reservation, reservationId](const d::DomainContext& ctx) -> Status {
        if (!reservation)
          return kivora::fail(wording(id).t("billiard.error.reservationNotFound", {{"id", reservationId}}));
        d::ReservationPatch patch;
        patch.status = std::string("arrived");
        return d::updateReservation(ctx, reservationId, patch);
      }),
      std::move(done));
}

// --- expiry

Status FloorController::notifySessionExpired(ViewId id, const std::string& tableId) {
  if (!view(id)) return kivora::fail(kUnknownPage);
  const auto table = reads_.table(tableId);
  if (!table) return kivora::fail(wording(id).t("billiard.error.tableNotFound", {{"id", tableId}}));
  // Listeners are called on a copy, so one that unsubscribes during the call does not break the
  // loop.
  auto copy = chimeListeners_;
  for (auto& [handle, listener] : copy) listener(id);
  toast(id, ToastKind::Warning, wording(id).t("billiard.toast.sessionExpired", {{"table", table->name}}),
        kExpiryToastMillis);
  return okStatus();
}

// --- timekeeping

void FloorController::chimeAll() {
  auto copy = chimeListeners_;
  // Each open page hears the chime once per listener.
  for (const auto& [id, v] : views_)
    for (auto& [handle, listener] : copy) listener(id);
}

void FloorController::saveAlerts() {
  // A mark older than two days can no longer fall due: bookings and play
  // that old are long settled.
  const int64_t oldest = deps_.clock.nowMillis() - 2 * 24 * 60 * 60 * 1000LL;
  // A mark whose time does not parse reads as 0 and is dropped.
  std::erase_if(alerted_, [oldest](const auto& e) { return millisFromIso(e.second).value_or(0) < oldest; });
  if (!deps_.kv) return;
  Json kept = Json::object();
  for (const auto& [key, at] : alerted_) kept[key] = at;
  if (Status saved = deps_.kv->set(kAlertsKey, kept.dump()); !saved)
    deps_.log.warn("[floor] keeping the given reminders failed: " + saved.error());
}

void FloorController::keepTime() {
  // A light answering at once or a toast listener must not start a second turn inside this one.
  if (keepingTime_) return;
  auto ctx = context();
  if (!ctx) return;
  // Set only once a context exists, and cleared at the end of the turn.
  keepingTime_ = true;
  Batch b(*this);
  // One settings value and one instant serve the whole turn, so every decision in it agrees.
  const d::FloorTimeSettings settings = floorTime();
  const int64_t now = deps_.clock.nowMillis();
  const std::string businessId = reads_.scope().businessId;
  bool wrote = false;
  bool alertsChanged = false;
  const auto warnFailure = [this](const std::string& what, const std::string& error) {
    deps_.log.warn("[floor] " + what + ": " + error);
  };

  auto bookings = d::listBookingsDue(*ctx, businessId, now);
  if (!bookings) warnFailure("reading the bookings due", bookings.error());
  // A failed read only warns, and the loop then runs over nothing.
  for (const d::BilliardReservation& r : bookings ? *bookings : std::vector<d::BilliardReservation>{}) {
    const std::string table = r.tableName.value_or(std::string());
    const std::string key = std::string("booking:") + r.id;
    if (d::bookingNoShowDue(r, now, settings)) {
      // The no-show mark is written before any toast.
      auto marked = d::markBookingNoShow(*ctx, r.id, now, settings);
      if (!marked) {
        warnFailure("marking a booking not arrived", marked.error());
        continue;
      }
      // False means the booking was already marked, here or on another device, so no second toast
      // is shown.
      if (!*marked) continue;
      wrote = true;
      toastEveryPage(
          ToastKind::Warning,
          [&](const Wording& w) {
            return w.t("billiard.toast.bookingNoShow", {{"client", r.clientName}, {"table", table}});
          },
          kReminderToastMillis);
      // A reminder that was never given is not given after the no-show.
      if (alerted_[key] != r.reservedFrom) {
        alerted_[key] = r.reservedFrom;
        alertsChanged = true;
      }
      continue;
    }
    // Holding the table is repeated on each turn, and only an actual change counts as a write.
    auto held = d::holdTableForBooking(*ctx, r);
    if (!held)
      warnFailure("holding a booked table", held.error());
    else if (*held)
      wrote = true;
    // The mark is the booking's start, so a booking moved to a new time is reminded again.
    if (alerted_[key] == r.reservedFrom) continue;
    alerted_[key] = r.reservedFrom;
    alertsChanged = true;
    chimeAll();
    toastEveryPage(
        ToastKind::Info,
        [&](const Wording& w) {
          return w.t("billiard.toast.bookingDue", {{"client", r.clientName}, {"table", table}});
        },
        kReminderToastMillis);
  }

  auto play = d::listTimedPlay(*ctx, businessId);
  if (!play) warnFailure("reading timed play", play.error());
  for (const d::BilliardSession& session : play ? *play : std::vector<d::BilliardSession>{}) {
    const bool lightOff = d::playLightOffDue(session, now, settings);
    // Ending the play takes precedence, so a table past its end never gets the warning too.
    const bool warning = !lightOff && d::playWarningDue(session, now, settings);
    if (!lightOff && !warning) continue;
    auto found = d::getTable(*ctx, session.tableId);
    if (!found) {
      warnFailure("reading a table in play", found.error());
      continue;
    }
    const std::optional<d::BilliardTable> table = *found;
    const std::string name = table ? table->name : std::string();
    if (warning) {
      const std::string key = std::string("play:") + session.id;
      // One warning per scheduled end; an extension gives a new end and a new warning.
      if (alerted_[key] == *session.scheduledEndAt) continue;
      alerted_[key] = *session.scheduledEndAt;
      alertsChanged = true;
      // Minutes left are rounded up: 90,000 ms gives (90,000 + 59,999) / 60,000 = 2. An end that
      // does not parse gives 0.
      const int64_t left = (millisFromIso(*session.scheduledEndAt).value_or(now) - now + 59999) / 60000;
      chimeAll();
      toastEveryPage(
          ToastKind::Warning,
          [&](const Wording& w) {
            return w.t("billiard.toast.playEndsSoon", {{"table", name}, {"minutes", left}});
          },
          kReminderToastMillis);
      // The blink needs the setting, a light dependency, a found table and a light that can blink.
      if (warningBlink_ && deps_.light && table && d::lightBlinks(*table)) blinkLight(*table);
      continue;
    }
    // Decided once in the records: another device or an earlier turn that
    // switched this end already leaves nothing to do.
    auto marked = d::markPlayLightOff(*ctx, session.id, *session.scheduledEndAt);
    if (!marked) {
      warnFailure("keeping prepaid play's end", marked.error());
      continue;
    }
    if (!*marked) continue;
    wrote = true;
    chimeAll();
    toastEveryPage(
        ToastKind::Warning,
        [&](const Wording& w) {
          return w.t("billiard.toast.playTimeUp", {{"table", name}});
        },
        kReminderToastMillis);
    // After the light answers, the tables are read again so the card shows it.
    switchLight(*ctx, table, false, [this] {
      Batch b(*this);
      reads_.refreshTables();
      dirty_ = true;
    });
  }
  // Saved once per turn, not once per mark.
  if (alertsChanged) saveAlerts();
  if (wrote) {
    // Any write in this turn brings a full floor re-read.
    reads_.refreshFloor();
    dirty_ = true;
  }
  keepingTime_ = false;
}

// --- export

Result<Json> FloorController::exportCsv(const Json& filter, ViewId id) {
  const Wording w = wording(id);
  // Export reads the database through the reads' context, which needs a ready scope.
  if (!reads_.scope().ready) return kivora::fail(w.t("billiard.error.notReady"));
  const d::HistoryFilter kept = d::HistoryFilter::fromJson(filter);
  const std::string businessId = reads_.scope().businessId;
  d::CsvOptions options;
  const char* columns[] = {"date", "table", "duration", "amount", "payment", "note"};
  for (size_t i = 0; i < options.header.size(); ++i)
    options.header[i] = w.t(std::string("billiard.session.history.col.") + columns[i]);
  // The duration column holds minutes, so its header says so.
  options.header[2] = w.t("billiard.history.csv.durationMinutes");
  options.separator = i18n::csvSeparator(w.locale());
  const d::HallDay day(deps_.clock, reads_.hallDay());
  // These lambdas hold references to locals of this call; the writer uses them only before it
  // returns.
  options.localDateTime = [&day](int64_t startedAt) { return day.isoWithOffset(startedAt); };
  options.paymentLabel = [&w](const std::string& method) { return paymentLabel(w, method); };
  options.voidedLabel = [&w](const std::string& reason) {
    return w.t("billiard.history.csv.voided", {{"reason", reason}});
  };
  // The whole filter, page by page from the database: only the text grows.
  const std::vector<d::BilliardTable> tables = reads_.tables();
  d::HistoryCsvWriter writer(options, tables, deps_.clock);
  std::string csv = writer.start();
  int64_t rows = 0;
  Status walked = reads_.withReadContext([&](const d::DomainContext& ctx) {
    return d::forEachHistoryPage(ctx, businessId, kept, d::kExportChunk,
                                 [&](const std::vector<d::BilliardSession>& page) {
                                   for (const auto& s : page) writer.append(csv, s);
                                   rows += static_cast<int64_t>(page.size());
                                   return okStatus();
                                 });
  });
  if (!walked) return walked.takeError();
  // An export with no rows is refused rather than returning an empty file.
  if (rows == 0) return kivora::fail("No sessions to export");
  Json out = Json::object();
  out["fileName"] = d::historyCsvFileName(deps_.clock.nowMillis());
  out["mediaType"] = d::kCsvMediaType;
  out["rows"] = rows;
  out["text"] = std::move(csv);
  return out;
}

// --- snapshot

ReservationEntry FloorController::reservationEntry(const Wording& w, const d::BilliardReservation& r) {
  // The texts stay empty when a time does not parse.
  ReservationEntry e{r, {}, {}, {}};
  if (auto from = millisFromIso(r.reservedFrom)) {
    e.fromText = w.shortDateTime(*from);
    e.fromClockText = w.clock(*from);
  }
  if (auto until = millisFromIso(r.reservedUntil)) e.untilClockText = w.clock(*until);
  return e;
}

TariffEntry FloorController::tariffEntry(const Wording& w, const d::BilliardTariff& t) {
  return TariffEntry{t, w.duration(t.durationMinutes), w.money(t.price)};
}

TableEntry FloorController::tableEntry(const Wording& w, const d::BilliardTable& t, int64_t now) const {
  TableEntry e;
  e.table = t;
  const auto& session = t.activeSession;
  if (session)
    if (auto tariff = d::findTariff(reads_.tariffs(), session->tariffId)) e.activeTariff = tariffEntry(w, *tariff);
  // While paused the clock of play stands at the pause's start.
  const int64_t clockNow = session && session->pausedAt ? millisFromIso(*session->pausedAt).value_or(now) : now;
  if (t.status == d::kStatusPlaying && session && session->scheduledEndAt) {
    auto end = millisFromIso(*session->scheduledEndAt);
    // Due exactly at the clock counts as overdue, and a paused clock makes it the pause's start.
    e.overdue = end && *end <= clockNow;
  }
  if (t.status == d::kStatusPlaying && session) {
    // Priced on the session's own start price, whatever its tariff became.
    const d::HallDay day(deps_.clock, reads_.hallDay());
    // A table that cannot be quoted shows no estimate.
    if (auto quote = d::quoteSession(*session, reads_.tariffs(), t.type, reads_.pricing(), &day, now, true))
      e.estimate = quote->total;
    if (e.estimate) e.estimateText = w.money(*e.estimate);
    e.paused = session->pausedAt.has_value();
    if (auto start = millisFromIso(session->startedAt))
      e.clockStartedAt = isoFromMillis(*start + d::pausedMillis(session->pauses, std::nullopt, now));
  }
  // The last switch of this light failed: its state is not known.
  e.lightInDoubt = lightDoubt_.count(t.id) > 0;
  if (auto next = d::nextReservationForTable(reads_.reservations(), t.id))
    e.nextReservation = reservationEntry(w, *next);
  const d::FloorTimeSettings time = floorTime();
  if (auto shown = d::bookingShownOnCard(reads_.reservations(), t.id, now, time)) {
    CardBooking c;
    c.id = shown->id;
    c.clientName = shown->clientName;
    c.reservedFrom = shown->reservedFrom;
    if (auto from = millisFromIso(shown->reservedFrom)) c.timeText = w.clock(*from);
    c.minutesLeft = d::minutesUntilBooking(*shown, now);
    c.minutesLeftText = w.duration(c.minutesLeft);
    // Whether the card's booking already holds the table under the current settings.
    c.holds = d::bookingHoldingTable(reads_.reservations(), t.id, now, time).has_value();
    e.booking = std::move(c);
  }
  // Time is up only when the light went off at the current scheduled end; an extension moves the
  // end, so the flag clears.
  e.timeUp = session && session->lightOffAt && session->lightOffAt == session->scheduledEndAt;
  return e;
}

std::optional<EndDialogFigures> FloorController::endDialogFigures(const Wording& w, const FloorView& v,
                                                                  const std::optional<d::BilliardTable>& table,
                                                                  int64_t now) const {
  const std::optional<d::BilliardSession> session = table ? table->activeSession : std::nullopt;
  if (v.dialogMode != "end" || !session) return std::nullopt;
  EndDialogFigures f;
  f.offer = v.endOffer;
  // The played minutes come from the play clock, which stands still during a pause.
  f.minutes = d::playedMinutes(session->startedAt, d::playClockMillis(*session, now));
  f.minutesText = w.duration(f.minutes);
  f.amountLabel =
      w.t("billiard.sessionEnd.amountLabel", {{"currency", i18n::currencySymbol(w.locale(), w.currency())}});
  // The accept button's figure: the field as typed (0 when it does not read
  // as a number), none while it is empty; before any edit, the offer.
  std::optional<double> figure = v.endOffer;
  if (v.endAmountField)
    figure = d::trim(*v.endAmountField).empty() ? std::nullopt
                                                : std::optional<double>(d::readAmountField(*v.endAmountField));
  // A figure the end would refuse is never offered on the button.
  if (figure && v.endAmountField && !d::isValidAmount(*figure)) {
    f.amountInvalid = true;
    figure.reset();
  }
  const auto current = reads_.table(table->id);
  // The dialog may show a session that has since ended or moved, and the page is told so.
  f.sessionGone = !current || !current->activeSession || current->activeSession->id != session->id;
  const d::DiscountRequest discount = discountRequest(v.endDiscountKind, v.endDiscountField, std::string("-"));
  if (figure && discount.kind != d::DiscountKind::None) {
    // The discount is applied to the figure on the button, and a refusal marks the discount
    // invalid while keeping the undiscounted figure.
    auto settled = d::applyDiscount(*figure, discount, currencyFactor(deps_.auth));
    f.discountInvalid = !settled;
    if (settled) {
      f.discountText = w.money(settled->discount);
      figure = settled->charged;
    }
  }
  if (figure) f.amountText = w.money(*figure);
  // The lines as the end would keep them, with the amount and discount as typed.
  if (v.endQuote && !f.amountInvalid) {
    d::BillSettlement settlement;
    // The amount is the typed field when there is one, else the quote's total.
    settlement.amount = v.endAmountField ? d::readAmountField(*v.endAmountField) : v.endQuote->total;
    settlement.charged = figure.value_or(settlement.amount);
    if (!f.discountInvalid && figure && discount.kind != d::DiscountKind::None) {
      // The discount line is the difference between the amount and the discounted figure.
      settlement.discount = settlement.amount - *figure;
      if (discount.kind == d::DiscountKind::Percent) settlement.discountPercent = discount.value;
    }
    // Only fixed-time play is passed as true here.
    f.bill = billView(w, d::settledBill(v.endQuote, !session->isUnlimited, settlement), *session, table->name);
  }
  return f;
}

namespace {

std::string withRule(std::string detail, const std::optional<std::string>& rule) {
  // A rule name, when present, follows the detail after a middle dot.
  if (rule && !rule->empty()) detail += " \u00B7 " + *rule;
  return detail;
}

}  // namespace

BillView FloorController::billView(const Wording& w, const d::Bill& bill, const d::BilliardSession& session,
                                   const std::string& tableName) const {
  BillView out;
  out.derived = bill.derived;
  for (const d::BillLine& l : bill.lines) {
    BillLineView line;
    std::string span;
    // The span shows only when both ends are known.
    if (l.fromMillis && l.toMillis) span = w.clock(*l.fromMillis) + "\u2013" + w.clock(*l.toMillis);
    const std::string duration = w.duration(l.minutes);
    switch (l.kind) {
      case d::BillLineKind::Play:
        line.kind = "play";
        line.label = span;
        line.detail =
            l.ratePerHour
                ? withRule(w.t("billiard.bill.rate", {{"duration", duration}, {"rate", w.money(*l.ratePerHour)}}),
                           l.ruleName)
                : duration;
        break;
      case d::BillLineKind::Package:
        line.kind = "package";
        line.label = span;
        line.detail = withRule(w.t("billiard.bill.package", {{"duration", duration}}), l.ruleName);
        break;
      case d::BillLineKind::Extra:
        line.kind = "extra";
        // An extra line without a span uses its duration text as the label.
        line.label = span.empty() ? w.t("billiard.bill.extra", {{"duration", duration}}) : span;
        if (!span.empty()) line.detail = withRule(w.t("billiard.bill.extra", {{"duration", duration}}), l.ruleName);
        // An extra line without an amount reads "not charged", which keeps the generic amount text
        // below from replacing it.
        if (!l.amount) line.amountText = w.t("billiard.bill.notCharged");
        break;
      case d::BillLineKind::Pause:
        line.kind = "pause";
        line.label = span;
        line.detail = w.t("billiard.bill.pause", {{"duration", duration}});
        break;
      case d::BillLineKind::Rounding:
        line.kind = "rounding";
        line.label = w.t("billiard.bill.rounding");
        // Rounding shows its sign and the absolute minutes.
        line.detail = (l.minutes < 0 ? "\u2212" : "+") + w.duration(l.minutes < 0 ? -l.minutes : l.minutes);
        break;
      case d::BillLineKind::Minimum:
        line.kind = "minimum";
        line.label = w.t("billiard.bill.minimum");
        break;
      case d::BillLineKind::AmountSet:
        line.kind = "amountSet";
        line.label = w.t("billiard.bill.amountSet");
        break;
      case d::BillLineKind::Discount:
        line.kind = "discount";
        line.label = w.t("billiard.sessionEnd.discountLabel");
        if (l.percent) line.label += " " + d::plainNumber(*l.percent) + "%";
        line.detail = l.reason;
        break;
    }
    // Money taken off (a discount, rounding to the nearest) reads "−500 ₸".
    if (l.amount && !line.amountText)
      line.amountText = *l.amount < 0 ? "\u2212" + w.money(-*l.amount) : w.money(*l.amount);
    out.lines.push_back(std::move(line));
  }
  // The offer is shown only where it differs from the total, or when there is no total.
  if (bill.offer && (!bill.total || *bill.offer != *bill.total)) out.offerText = w.money(*bill.offer);
  if (bill.total) out.totalText = w.money(*bill.total);
  out.hallName = stringMember(deps_.auth.state().business, "name").value_or("");
  out.tableName = tableName;
  if (auto start = millisFromIso(session.startedAt)) out.startedText = w.dateTime(*start);
  if (session.endedAt)
    if (auto end = millisFromIso(*session.endedAt)) out.endedText = w.dateTime(*end);
  if (session.paymentMethod) out.paymentText = paymentLabel(w, *session.paymentMethod);
  return out;
}

std::optional<ReservationDialogCheck> FloorController::reservationCheck(const FloorView& v) const {
  if (v.dialogMode != "reservation" || !v.reservationDraft) return std::nullopt;
  const ReservationDraft& r = *v.reservationDraft;
  ReservationDialogCheck c;
  // A table id that is not in the reads is left out of the check.
  if (r.tableId && reads_.table(*r.tableId)) c.tableId = r.tableId;
  c.reservedFrom = r.from;
  c.reservedUntil = r.until;
  const bool timesSet = r.from && r.until;
  c.invalidRange = timesSet && !d::validReservationRange(*r.from, *r.until);
  // An edited booking keeps an end it already had.
  const bool endChanged = !v.editingReservation || v.editingReservation->reservedUntil != r.until.value_or("");
  // Checked only for a valid range.
  c.endsInPast = r.until && endChanged && !c.invalidRange && d::reservationEndsInPast(*r.until, deps_.clock.nowMillis());
  if (c.tableId && timesSet && !c.invalidRange) {
    const std::optional<std::string> editing =
        v.editingReservation ? std::optional<std::string>(v.editingReservation->id) : std::nullopt;
    // The booking being edited is excluded, so it does not clash with itself.
    if (auto clash = d::findOverlap(reads_.reservations(), *c.tableId, *r.from, *r.until, editing))
      c.overlapClient = clash->clientName;
  }
  return c;
}

WaitlistView FloorController::waitlistView(const Wording& w, int64_t now) const {
  WaitlistView view;
  const auto& waiting = reads_.waitlist();
  const auto& tables = reads_.tables();
  const auto settings = floorTime();
  // One estimate per waiting party, index for index.
  const auto estimates = d::estimateWaits(waiting, tables, reads_.reservations(), now, settings);
  for (size_t i = 0; i < waiting.size(); ++i) {
    WaitingParty p;
    p.entry = waiting[i];
    p.partyText = w.t("billiard.waitlist.partyOf", {{"count", waiting[i].partySize}});
    p.waitedMinutes = d::minutesWaited(waiting[i].joinedAt, now);
    p.waitedText = w.t("billiard.waitlist.waited", {{"duration", w.duration(p.waitedMinutes)}});
    p.estimateMinutes = estimates[i].minutes;
    // No figure reads as unknown, and 0 reads as "now".
    if (!p.estimateMinutes)
      p.estimateText = w.t("billiard.waitlist.estimateUnknown");
    else if (*p.estimateMinutes == 0)
      p.estimateText = w.t("billiard.waitlist.estimateNow");
    else
      p.estimateText = w.t("billiard.waitlist.estimate", {{"duration", w.duration(*p.estimateMinutes)}});
    view.parties.push_back(std::move(p));
  }
  for (const auto& offer : d::seatOffers(waiting, tables, reads_.reservations(), now, settings)) {
    const auto party = reads_.waitingParty(offer.entryId);
    const auto table = reads_.table(offer.tableId);
    // Offers for a party or table missing from the reads are skipped.
    if (!party || !table) continue;
    view.offers.push_back({offer.entryId, offer.tableId,
                        w.t("billiard.waitlist.offer",
                             {{"name", party->partyName}, {"count", party->partySize}, {"table", table->name}})});
  }
  return view;
}

Json FloorController::snapshot(ViewId id) const {
  const FloorView* v = view(id);
  // An unknown page gets null.
  if (!v) return nullptr;
  const BusinessScope sc = reads_.scope();
  const int64_t now = deps_.clock.nowMillis();
  const Wording w = wording(id);

  FloorSnapshot s;
  // The core's clock at the snapshot: pages count down toward the core's
  // instants from it, whatever their own clock says.
  s.now = isoFromMillis(now);
  s.ready = sc.ready;
  if (sc.ready) s.businessId = sc.businessId;
  s.shown = v->shown;
  s.activeTab = v->activeTab;
  s.analyticsDays = v->analyticsDays;
  s.dialogMode = v->dialogMode;
  std::optional<d::BilliardTable> selected = v->selectedTable;
  // The end dialog keeps the session it opened for (refreshEndOffer follows it).
  if (selected && v->dialogMode != "end")
    if (auto current = reads_.table(selected->id)) selected = std::move(current);
  if (selected) s.selectedTable = tableEntry(w, *selected, now);
  s.editingReservation = v->editingReservation;
  std::optional<d::BilliardTable> settings = v->editingTableSettings;
  // The settings dialog always shows the table as last read.
  if (settings)
    if (auto current = reads_.table(settings->id)) settings = std::move(current);
  if (settings) s.editingTableSettings = tableEntry(w, *settings, now);
  if (v->dialogMode == "start") {
    s.startDialog = StartDialogChoice{v->startTariff, v->startPrefill ? v->startPrefill->note : std::string(),
                                      std::nullopt, std::nullopt};
    if (v->seatingParty)
      if (auto party = reads_.waitingParty(*v->seatingParty)) {
        s.startDialog->partyId = party->id;
        s.startDialog->partyText =
            w.t("billiard.waitlist.seating", {{"name", party->partyName}, {"count", party->partySize}});
      }
  }
  s.endDialog = endDialogFigures(w, *v, selected, now);
  s.reservationDialog = reservationCheck(*v);
  if (v->dialogMode == "tableSettings" && v->lightDraft) {
    TableSettingsDialogForm form{v->lightDriver, *v->lightDraft, std::nullopt, std::nullopt};
    form.lightConfig = lightConfigFromDraft(form.lightDriver, form.draft);
    form.preview = lightPreview(form.lightDriver, form.draft);
    s.tableSettingsDialog = std::move(form);
  }
  // Table and reservation writes finish within one batch, before any
  // snapshot goes out: only the actions that wait for a light are ever busy.
  s.busy.starting = v->busy.starting > 0;
  s.busy.ending = v->busy.ending > 0;
  s.busy.transferring = v->busy.transferring > 0;

  for (const auto& t : reads_.tables()) {
    s.tables.push_back(tableEntry(w, t, now));
    // Idle tables are transfer targets, except the dialog's own table.
    if (t.status == d::kStatusIdle) {
      s.canTransfer = true;
      if (!v->selectedTable || v->selectedTable->id != t.id) s.transferTargets.push_back(t.id);
    }
    // The dashboard counts tables in play.
    if (t.status == d::kStatusPlaying) ++s.dashboard.activeTables;
  }
  for (const auto& t : d::sortTariffsForDisplay(reads_.tariffs())) s.tariffs.push_back(tariffEntry(w, t));
  for (const d::BilliardReservation& r : reads_.reservations()) s.reservations.push_back(reservationEntry(w, r));
  s.waitlist = waitlistView(w, now);
  s.dashboard.todayRevenue = reads_.todayRevenue();
  s.dashboard.todayRevenueText = w.money(s.dashboard.todayRevenue);
  // What is still to come: a booking whose guests arrived has been played.
  s.dashboard.upcomingReservations = static_cast<int64_t>(
      std::count_if(reads_.reservations().begin(), reads_.reservations().end(),
                    [](const d::BilliardReservation& r) { return r.status != "arrived"; }));

  s.conflicts = reads_.conflicts().toJson();
  for (Json& play : s.conflicts["paidTwice"])
    for (Json& payment : play["payments"]) {
      // Each payment in a paid-twice conflict gets its amount and time as text; a missing time
      // gives an empty text.
      payment["amountText"] = w.money(payment["amount"].get<double>());
      const auto at =
          payment["createdAt"].is_string() ? millisFromIso(payment["createdAt"].get<std::string>()) : std::nullopt;
      payment["createdText"] = at ? w.shortDateTime(*at) : std::string();
    }

  if (v->activeTab == "history") {
    const auto* read = reads_.history(v->historyFilter, v->historyPages);
    HistoryView h;
    // Still loading until the history read exists.
    h.loading = !read;
    h.filter = v->historyFilter;
    h.fromAfterTo = d::fromAfterTo(v->historyFilter);
    if (read) {
      h.empty = !read->any;
      h.count = read->summary.count;
      h.more = read->more;
      for (const auto& session : read->sessions) {
        HistoryRow row;
        row.session = session;
        row.tableLabel = d::historyTableName(session, reads_.tables());
        if (auto started = millisFromIso(session.startedAt)) row.startedText = w.shortDateTime(*started);
        if (session.durationMinutes) row.durationText = w.duration(*session.durationMinutes);
        if (session.amount) row.amountText = w.money(*session.amount);
        if (session.offeredAmount) row.offerText = w.money(*session.offeredAmount);
        if (session.discountAmount) row.discountText = w.money(*session.discountAmount);
        if (!session.voidedAt)
          if (auto bill = d::sessionBill(session)) row.bill = billView(w, *bill, session, row.tableLabel);
        h.sessions.push_back(std::move(row));
      }
      h.total = read->summary.total;
    }
    h.totalText = w.money(h.total);
    s.history = std::move(h);
  }
  s.hallDay = reads_.hallDay();
  s.deviceZone = deps_.clock.localZoneName();
  s.pauseLightOff = pauseLightOff_;
  s.warningBlink = warningBlink_;
  if (v->activeTab == "settings") {
    s.hallPricing = hallPricingJson(id);
    s.rateRules = rateRulesJson(id);
    std::set<std::string> types;
    for (const d::BilliardTable& t : reads_.tables())
      if (!t.type.empty()) types.insert(t.type);
    s.tableTypes.assign(types.begin(), types.end());
  }
  // Archived tables appear only once they are read.
  if (v->activeTab == "settings")
    if (const auto* archived = reads_.archivedTables()) s.archivedTables = *archived;

  if (v->activeTab == "analytics") {
    const auto* daily = reads_.dailyRevenue(v->analyticsDays);
    const auto* byTable = reads_.tableRevenue(v->analyticsDays);
    static const std::vector<d::DayRevenue> kNoDays;
    static const std::vector<d::TableRevenue> kNoRows;
    const auto& days = daily ? *daily : kNoDays;
    const auto& rows = byTable ? *byTable : kNoRows;
    const auto heights = d::dayBarHeights(days);
    const auto widths = d::tableBarWidths(rows);
    AnalyticsView a;
    a.days = v->analyticsDays;
    const auto* report = reads_.analyticsReport(v->analyticsDays);
    // Loading while any of the three reads is missing; the bars then use the empty lists.
    a.loading = !daily || !byTable || !report;
    if (report) a.report = analyticsReportJson(w, *report);
    a.totals = d::analyticsTotals(days);
    a.revenueText = w.money(a.totals.revenue);
    a.averagePerSessionText = w.money(a.totals.averagePerSession);
    for (size_t i = 0; i < days.size(); ++i)
      a.daily.push_back({days[i], w.money(days[i].revenue), i < heights.size() ? heights[i] : 0});
    for (size_t i = 0; i < rows.size(); ++i)
      a.tables.push_back(
          {rows[i], w.money(rows[i].revenue), w.duration(rows[i].avgMinutes), i < widths.size() ? widths[i] : 0});
    s.analytics = std::move(a);
  }

  s.loaded = FloorSnapshot::Loaded{reads_.tablesLoaded(), reads_.dashboardLoaded(), reads_.tariffsLoaded(),
                                   reads_.reservationsLoaded()};
  return s.toJson();
}

void FloorController::publish() {
  // Inside a batch, publishing only marks the state dirty for the closing batch.
  if (batchDepth_ > 0) {
    dirty_ = true;
    return;
  }
  // Cleared before the snapshots are built, so any change made while listeners run marks the state
  // dirty again.
  dirty_ = false;
  std::vector<std::pair<ViewId, Json>> out;
  for (const auto& [id, v] : views_) {
    Json next = snapshot(id);
    // The clock alone moving is no news.
    Json compared = next;
    compared.erase("now");
    auto it = published_.find(id);
    // Only changed pages are sent.
    if (it != published_.end() && it->second == compared) continue;
    published_[id] = std::move(compared);
    out.emplace_back(id, std::move(next));
  }
  // Listeners are called on a copy, so one that subscribes or unsubscribes during the call is safe
  // for the loop.
  auto copy = stateListeners_;
  for (auto& [id, snapshot] : out)
    for (auto& [handle, listener] : copy) listener(id, snapshot);
}

int FloorController::subscribe(StateListener listener) {
  // One counter serves state and chime listeners alike, so no two handles are equal.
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
