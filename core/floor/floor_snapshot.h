// The `floor` event: what one page shows of the floor, as the controller
// publishes it (FloorController::snapshot). This header is its one
// description: docs/bridge.md points here, and the page's types are held to
// the member lists in web/src/bridge/floorSnapshot.keys.json, which a test on
// each side compares with what is sent (core: floor_controller_test.cpp; page:
// web/src/bridge/stores.test.ts). A member added here goes into that list and
// into web/src/bridge/types.ts in the same change.
//
// Everything the page shows is worked out here, on the core's clock and in the
// page's language: money texts in the hall's currency ("1 500 ₸"), duration
// texts ("1 h 30 m"), dates and clock times at the hall's offset ("14.12,
// 18:00", "18:00"), the running estimate, the overdue mark, the dialogs'
// figures. The page only lays them out; instants are UTC text with
// milliseconds ("…T09:00:00.000Z") that the page counts toward from `now`,
// and every instant it shows comes with its text.
//
// Members that hold a figure for the operator come with its text: a member X
// that is an amount or a count of minutes has its text in XText (null when X
// is null).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/records.h"
#include "core/domain/reports.h"
#include "core/domain/waitlist.h"
#include "core/floor/light_form.h"
#include "core/util/json.h"

namespace kivora {

// A tariff as listed for the page: the record and its texts.
struct TariffEntry {
  domain::BilliardTariff tariff;
  std::string durationText;  // the duration text of durationMinutes
  std::string priceText;     // the money text of price
  // The record's members (id, businessId, name, durationMinutes, price,
  // sortOrder, createdAt, updatedAt) and the two texts.
  Json toJson() const;
};

// A booking as the page lists it: the record (with tableName) and its times
// in the page's language at the hall's offset: the start with its day
// ("14.12, 18:00"), and the start and end as times of day ("18:00", "19:00").
struct ReservationEntry {
  domain::BilliardReservation reservation;
  std::string fromText;
  std::string fromClockText;
  std::string untilClockText;
  Json toJson() const;  // the record's members and the three texts
};

// A table's coming booking as its card shows it: who, when, the whole
// minutes left to its start (0 once started) with their text, and whether
// it holds the table (within the hold window: a start of play asks first,
// offering play that ends as the booking starts).
struct CardBooking {
  std::string id;
  std::string clientName;
  std::string reservedFrom;
  std::string timeText;  // reservedFrom as a time of day at the hall's offset
  int64_t minutesLeft = 0;
  std::string minutesLeftText;
  bool holds = false;
  Json toJson() const;  // {id, clientName, reservedFrom, timeText, minutesLeft, minutesLeftText, holds}
};

// A table as a card shows it: the record (id, businessId, name, type, status,
// lightIsOn, lightDriver, lightConfig, sortOrder, isActive, createdAt,
// updatedAt), its running session and what the core works out for the card.
struct TableEntry {
  domain::BilliardTable table;  // activeSession: the running session, or null
  // The running session's tariff while it still exists (the estimate's input).
  std::optional<TariffEntry> activeTariff;
  // Playing, with a scheduled end at or before the snapshot's `now`.
  bool overdue = false;
  // The last switch of this table's light failed: its state is not known
  // until a switch of it works again.
  bool lightInDoubt = false;
  // Under the timer: fixed time, the tariff's price; unlimited, proportional
  // to at least one minute. None without a tariff or when not playing.
  std::optional<double> estimate;
  std::optional<std::string> estimateText;
  // The running session's clock: paused (since `pausedAt`), and the instant
  // its play clock counts from (the start moved on by the closed pauses), so
  // the timer shows play without the pauses.
  bool paused = false;
  std::optional<std::string> clockStartedAt;
  // Its first pending or confirmed booking of the upcoming list.
  std::optional<ReservationEntry> nextReservation;
  // The booking the card shows (floor_time.h, bookingShownOnCard): coming
  // within the hall's show window, or started and still awaited.
  std::optional<CardBooking> booking;
  // Prepaid play whose light went off at its scheduled end: it waits for
  // payment (an extension lights the table again).
  bool timeUp = false;
  Json toJson() const;
};

// What the start dialog opens with, while this page has it open: the tile
// selected first (the arrival's tariff while it is still listed, else the
// first tariff in display order, else none: unlimited play) and the note
// field's text (the arrival's client and note, else empty). Chosen when the
// dialog opens; the operator's later choices are the page's form state.
struct StartDialogChoice {
  std::optional<std::string> tariffId;
  std::string note;
  // Seating a waiting party: who (the start then records the seating and
  // the wait), and the dialog's line about it.
  std::optional<std::string> partyId;
  std::optional<std::string> partyText;
  Json toJson() const;  // {tariffId, note, partyId, partyText}
};

// A waiting party as the waitlist panel shows it: the record, how long it
// has waited, and its estimated wait (waitlist.h, estimateWaits): the whole
// minutes or none when no table it fits has a known end, always with its text.
struct WaitingParty {
  domain::WaitlistEntry entry;
  std::string partyText;  // "party of 3"
  int64_t waitedMinutes = 0;
  std::string waitedText;
  std::optional<int64_t> estimateMinutes;
  std::string estimateText;
  // The record's members and {partyText, waitedMinutes, waitedText, estimateMinutes, estimateText}
  Json toJson() const;
};

// A free table offered to a waiting party (waitlist.h, seatOffers), with the
// question the operator answers.
struct WaitlistOffer {
  std::string partyId;
  std::string tableId;
  std::string text;     // "Seat Aida's party of 3 at Table 5?"
  Json toJson() const;  // {partyId, tableId, text}
};

struct WaitlistView {
  std::vector<WaitingParty> parties;  // in the order they came
  std::vector<WaitlistOffer> offers;  // free tables in floor order
  Json toJson() const;                // {parties, offers}
};

// The end dialog's figures, while this page has it open.
// One line of a bill (core/domain/bill.h) as the operator reads it: its kind
// (the stored kind's name: play, package, extra, pause, rounding, minimum,
// amountSet, discount), its times in the hall's zone or its name (`label`),
// how it was made (`detail`: minutes, rate, rule, reason) and its money
// (none for a pause).
struct BillLineView {
  std::string kind;
  std::string label;
  std::optional<std::string> detail;
  std::optional<std::string> amountText;
  Json toJson() const;  // {kind, label, detail, amountText}
};

// A bill as the page shows it and prints it as a receipt: the lines, what
// they price when that differs from what was paid, the total; the receipt's
// heading (hall, table, start and end in the hall's zone, payment method).
struct BillView {
  std::vector<BillLineView> lines;
  std::optional<std::string> offerText;
  std::optional<std::string> totalText;
  bool derived = false;  // play ended before bills were kept in lines
  std::string hallName;
  std::string tableName;
  std::optional<std::string> startedText;
  std::optional<std::string> endedText;
  std::optional<std::string> paymentText;
  // {lines, offerText, totalText, derived, hallName, tableName, startedText, endedText, paymentText}
  Json toJson() const;
};

struct EndDialogFigures {
  // Offered when the dialog opened (the billing rule), or none: the field
  // starts empty. Made again only when the session's start or tariff changes.
  std::optional<double> offer;
  int64_t minutes = 0;  // played so far, as the ledger would record them now
  std::string minutesText;
  // The amount field's label, naming the hall's currency ("Amount (€)").
  std::string amountLabel;
  // The accept button's figure for the amount as typed (the offer before any
  // edit); none while the field is empty.
  std::optional<std::string> amountText;
  // The discount as typed and what it takes off (none without a readable one).
  std::optional<std::string> discountText;
  // The typed discount is refused (kDiscountInvalid), shown under its field.
  bool discountInvalid = false;
  // The typed amount is one the end refuses (kAmountInvalid): shown under
  // its field, and the accept button carries no figure and stays off.
  bool amountInvalid = false;
  // The play this dialog opened for has ended or moved meanwhile (another
  // page or device): there is nothing left to take payment for here.
  bool sessionGone = false;
  // The offer in lines, as it would be kept: the amount as typed and the
  // discount among them, the total being what the customer pays.
  std::optional<BillView> bill;
  // {offer, minutes, minutesText, amountLabel, amountText, discountText, discountInvalid, amountInvalid,
  //  sessionGone, bill}
  Json toJson() const;
};

// The reservation dialog's draft as the core holds it and its checks, while
// this page has it open.
struct ReservationDialogCheck {
  std::optional<std::string> tableId;  // the chosen table while it is on the floor
  std::optional<std::string> reservedFrom;
  std::optional<std::string> reservedUntil;
  bool invalidRange = false;                 // the end is at or before the start
  bool endsInPast = false;                   // the end is already past
  std::optional<std::string> overlapClient;  // the first other booking it overlaps
  Json toJson() const;  // {tableId, reservedFrom, reservedUntil, invalidRange, endsInPast, overlapClient}
};

// The table-settings dialog's light section as the core holds it, while this
// page has it open: the chosen driver (none: no light control), every field of
// the form, the configuration text a save would store (none without a
// driver) and the preview of what switching on will send.
struct TableSettingsDialogForm {
  std::optional<std::string> lightDriver;
  LightDraft draft;
  std::optional<std::string> lightConfig;
  std::optional<std::string> preview;
  Json toJson() const;  // {lightDriver, draft, lightConfig, preview}
};

struct HistoryRow {
  domain::BilliardSession session;
  std::string tableLabel;  // its table's name, or a short form of the id
  std::optional<std::string> durationText;
  std::optional<std::string> amountText;
  // Beside the amount: the offer when it was kept (it differed, or a
  // discount was given) and the discount taken off.
  std::optional<std::string> offerText;
  std::optional<std::string> discountText;
  // When play began, with its day, at the hall's offset ("14.12, 18:00").
  std::string startedText;
  // The bill in lines (derived from the row for play ended before bills were
  // kept); none for a voided play.
  std::optional<BillView> bill;
  // the session record, tableLabel, durationText, amountText, offerText, discountText, startedText, bill
  Json toJson() const;
};

// The History tab, while it is this page's tab.
struct HistoryView {
  bool loading = false;
  bool empty = false;  // no ended session at all (the tab's empty state)
  int64_t count = 0;   // sessions of the filter, in every page
  domain::HistoryFilter filter;
  bool fromAfterTo = false;          // the from-date is after the to-date: nothing is read
  std::vector<HistoryRow> sessions;  // the pages read so far, newest start first
  bool more = false;                 // a further page exists
  double total = 0;
  std::string totalText;
  // {loading, count, filter: {tableId, paymentMethod, fromDate, toDate},
  //  filterActive, sessions, total, totalText}
  Json toJson() const;
};

// The Analytics tab, while it is this page's tab.
struct AnalyticsView {
  struct Day {
    domain::DayRevenue day;
    std::string revenueText;
    int heightPercent = 0;
  };
  struct Table {
    domain::TableRevenue row;
    std::string revenueText;
    std::string avgMinutesText;
    int widthPercent = 0;
  };
  int days = 30;
  bool loading = false;
  domain::AnalyticsTotals totals;
  std::string revenueText, averagePerSessionText;
  std::vector<Day> daily;
  std::vector<Table> tables;
  // The pictures: utilisation, the heat map, peak hours and revenue shares,
  // each beside the previous period (FloorController::analyticsReportJson);
  // null while loading.
  Json report;
  // {days, loading, totals: {revenue, revenueText, sessions, averagePerSession,
  //  averagePerSessionText}, daily: [{date, sessions, revenue, revenueText,
  //  heightPercent}], tables: [{tableName, sessions, revenue, revenueText,
  //  avgMinutes, avgMinutesText, widthPercent}]}
  Json toJson() const;
};

struct FloorSnapshot {
  std::string now;     // the core's clock at this snapshot; not news on its own
  bool ready = false;  // the business scope is ready
  std::optional<std::string> businessId;
  bool shown = false;
  std::string activeTab = "tables";  // tables|reservations|history|analytics|settings
  int analyticsDays = 30;
  domain::HallDaySettings hallDay;  // the hall's time zone and day start (settings)
  std::string deviceZone;           // the device's own zone name, if known
  bool pauseLightOff = false;       // a pause switches the light off (settings)
  bool warningBlink = false;        // the warning before prepaid play's end blinks the light (settings)
  // How the hall bills, from its synced settings: {baseHourlyRate (null =
  // the first tariff's rate), baseHourlyRateText, firstTariffRateText,
  // roundingMinutes, roundingDirection (up|nearest), minimumCharge,
  // minimumChargeText, proRataExtensions, roundingChoices: [0, 1, 5, 15, 30]}.
  Json hallPricing = Json::object();
  // The hall's rate rules by order: [{id, name, allDay, days: [0 = Monday ..
  // 6], start, end ("HH:MM"), rateKind (hourly|percent), rate, rateText,
  // tableIds, tableTypes, sortOrder}] and the table types in use.
  Json rateRules = Json::array();
  std::vector<std::string> tableTypes;
  // Tables off the floor, by name (Settings tab only; empty elsewhere).
  std::vector<domain::BilliardTable> archivedTables;
  // start|end|transfer|tableSettings|reservation|createTable, or none
  std::optional<std::string> dialogMode;
  std::optional<TableEntry> selectedTable;  // the table the dialog is for
  std::optional<domain::BilliardReservation> editingReservation;
  std::optional<TableEntry> editingTableSettings;
  std::optional<StartDialogChoice> startDialog;
  std::optional<EndDialogFigures> endDialog;
  std::optional<ReservationDialogCheck> reservationDialog;
  std::optional<TableSettingsDialogForm> tableSettingsDialog;
  // Actions of this page waiting for a light.
  struct Busy {
    bool starting = false, ending = false, transferring = false, savingReservation = false, creatingTable = false,
         updatingTable = false, deletingTable = false;
  } busy;
  std::vector<TableEntry> tables;  // floor order: sort order, then name
  bool canTransfer = false;        // at least one table is idle
  // Where this page's selected table's play may move: the idle tables other
  // than that one, in floor order (ids).
  std::vector<std::string> transferTargets;
  std::vector<TariffEntry> tariffs;                       // display order: sortOrder, then durationMinutes
  std::vector<ReservationEntry> reservations;             // upcoming, by reservedFrom, with tableName
  WaitlistView waitlist;  // the parties waiting and the tables offered to them
  struct Dashboard {
    int64_t activeTables = 0;
    double todayRevenue = 0;
    std::string todayRevenueText;
    int64_t upcomingReservations = 0;
  } dashboard;
  // What devices of the hall did to one play without hearing of each other,
  // found on every device alike (core/domain/conflicts.h), for a manager to
  // settle: {paidTwice: [{sessionId, tableId, tableName, startedAt, endedAt,
  // payments: [{id, amount, amountText, createdAt, description}]}],
  // playedTwice: [{tableId, tableName, sessions: [{id, startedAt}]}]}.
  Json conflicts = Json{{"paidTwice", Json::array()}, {"playedTwice", Json::array()}};
  std::optional<HistoryView> history;      // only on the History tab
  std::optional<AnalyticsView> analytics;  // only on the Analytics tab
  struct Loaded {
    bool tables = false, dashboard = false, tariffs = false, reservations = false;
  } loaded;

  // Every member above by its name; an absent one as null.
  Json toJson() const;
};

}  // namespace kivora
