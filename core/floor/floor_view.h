// One page's view of the floor: what that page (a bridge connection, the
// desktop window) has open, chosen and waiting for. The data it shows are
// the floor's shared reads; everything here belongs to the page alone, so an
// operator's dialog, filters and busy buttons never move on another page.
#pragma once

#include <optional>
#include <string>

#include "core/domain/pricing.h"
#include "core/domain/records.h"
#include "core/domain/reports.h"
#include "core/floor/light_form.h"

namespace kivora {

// Identifies a page of the floor (FloorController::openView).
using ViewId = int;

// What the arrival flow hands to the start dialog.
struct StartPrefill {
  std::optional<std::string> tariffId;
  std::string note;
};

// The reservation dialog's choices that its checks depend on: the table and
// the two instants (the page turns its local date-and-time fields into UTC
// instants; none while a field is incomplete). Seeded when the dialog opens,
// so the checks hold before the page sends its first edit.
struct ReservationDraft {
  std::optional<std::string> tableId;
  std::optional<std::string> from;
  std::optional<std::string> until;
};

struct FloorView {
  // Actions of this page still waiting (for a light): counters, so two at
  // once keep the flag set until both end.
  struct Busy {
    int starting = 0, ending = 0, transferring = 0;
  };

  bool shown = false;
  // The page's language (a locale code); empty until the page chose one, when
  // the program's default speaks for it. Kept across show and hide.
  std::string locale;
  std::string activeTab = "tables";
  int analyticsDays = 30;
  std::optional<std::string> dialogMode;
  std::optional<domain::BilliardTable> selectedTable;
  std::optional<domain::BilliardReservation> editingReservation;
  std::optional<domain::BilliardTable> editingTableSettings;
  std::optional<StartPrefill> startPrefill;
  // The tile the start dialog opens with (none: unlimited), chosen when it opens.
  std::optional<std::string> startTariff;
  domain::HistoryFilter historyFilter;
  // History pages opened under this filter (the first, then "Show more").
  int historyPages = 1;
  // The amount the end dialog offers, fixed when it opens; computed again only
  // when the session's start or tariff changes while it is open.
  std::optional<double> endOffer;
  // The offer in lines (its total is endOffer), kept with the play it ends.
  std::optional<domain::PriceQuote> endQuote;
  std::string endOfferBasis;
  // The end dialog's amount as typed, once the operator edited it; none shows
  // the offer. Dropped when a new offer is made.
  std::optional<std::string> endAmountField;
  // The end dialog's discount as typed: kind ("amount", "percent", "" none) and figure.
  std::string endDiscountKind;
  std::string endDiscountField;
  std::optional<ReservationDraft> reservationDraft;
  // The table-settings dialog's light choice and fields, seeded from the
  // table's stored configuration when it opens and replaced at each edit.
  std::optional<std::string> lightDriver;
  std::optional<LightDraft> lightDraft;
  // The waiting party the start dialog seats (waitlist): its start records the seating.
  std::optional<std::string> seatingParty;
  Busy busy;

  void closeDialog() {
    dialogMode.reset();
    selectedTable.reset();
    editingReservation.reset();
    editingTableSettings.reset();
    startPrefill.reset();
    startTariff.reset();
    endOffer.reset();
    endQuote.reset();
    endOfferBasis.clear();
    endAmountField.reset();
    endDiscountKind.clear();
    endDiscountField.clear();
    reservationDraft.reset();
    lightDriver.reset();
    lightDraft.reset();
    seatingParty.reset();
  }
  // The page appears afresh: tab "tables", 30 days, no dialog, no filter.
  void reset() {
    activeTab = "tables";
    analyticsDays = 30;
    closeDialog();
    historyFilter = domain::HistoryFilter{};
    historyPages = 1;
  }
};

}  // namespace kivora
