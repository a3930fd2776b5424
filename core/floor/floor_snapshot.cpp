/*
 * Turns the floor snapshot's view structs into the JSON of the `floor` event. Each view's toJson
 * either starts from its domain record's own toJson and adds the core's texts and flags on top, or
 * builds an object from its own members. Nested views go through the same small helpers, so one
 * call to FloorSnapshot::toJson converts the whole tree. Optional members become null rather than
 * being left out, so every key is always present in what the page receives.
 */
#include "core/floor/floor_snapshot.h"

namespace kivora {

namespace {

// An empty optional becomes JSON null, not a missing key; for example, an unset estimateText is
// sent as "estimateText": null.
Json optJson(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
// The same for figures: a present 1500.0 is written as the number 1500.0, and an absent one as
// null.
Json optJson(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// Used for optional nested views and records. It gives the held value's own toJson, or null when
// there is none, so T must provide a toJson() const.
template <class T>
Json optObject(const std::optional<T>& v) {
  return v ? v->toJson() : Json(nullptr);
}

// Keeps the vector's order, so floor order or the order the parties came carries into the array.
// An empty vector gives [] rather than null.
template <class T>
Json listJson(const std::vector<T>& items) {
  Json out = Json::array();
  for (const T& item : items) out.push_back(item.toJson());
  return out;
}

}  // namespace

// Starts from the record's members and writes the two texts on top of them. A record member with
// the same name would be replaced by the text.
Json TariffEntry::toJson() const {
  Json j = tariff.toJson();
  j["durationText"] = durationText;
  j["priceText"] = priceText;
  return j;
}

Json StartDialogChoice::toJson() const {
  return Json{{"tariffId", optJson(tariffId)},
              {"note", note},
              {"partyId", optJson(partyId)},
              {"partyText", optJson(partyText)}};
}

// estimateMinutes is written inline because the optJson overloads here take only strings and
// doubles. An absent estimate is sent as null, while estimateText is always a string.
Json WaitingParty::toJson() const {
  Json j = entry.toJson();
  j["partyText"] = partyText;
  j["waitedMinutes"] = waitedMinutes;
  j["waitedText"] = waitedText;
  j["estimateMinutes"] = estimateMinutes ? Json(*estimateMinutes) : Json(nullptr);
  j["estimateText"] = estimateText;
  return j;
}

Json WaitlistOffer::toJson() const { return Json{{"partyId", partyId}, {"tableId", tableId}, {"text", text}}; }

Json WaitlistView::toJson() const { return Json{{"parties", listJson(parties)}, {"offers", listJson(offers)}}; }

// The record's JSON may leave out activeSession when no play is running. The key is set to null
// only when it is missing, so a running session's object stays as the record wrote it.
Json TableEntry::toJson() const {
  Json j = table.toJson();
  if (!j.contains("activeSession")) j["activeSession"] = nullptr;
  j["activeTariff"] = optObject(activeTariff);
  j["overdue"] = overdue;
  j["lightInDoubt"] = lightInDoubt;
  j["estimate"] = optJson(estimate);
  j["estimateText"] = optJson(estimateText);
  j["paused"] = paused;
  j["clockStartedAt"] = optJson(clockStartedAt);
  j["nextReservation"] = optObject(nextReservation);
  j["booking"] = optObject(booking);
  j["timeUp"] = timeUp;
  return j;
}

Json ReservationEntry::toJson() const {
  Json j = reservation.toJson();
  j["fromText"] = fromText;
  j["fromClockText"] = fromClockText;
  j["untilClockText"] = untilClockText;
  return j;
}

Json CardBooking::toJson() const {
  return Json{{"id", id},
              {"clientName", clientName},
              {"reservedFrom", reservedFrom},
              {"timeText", timeText},
              {"minutesLeft", minutesLeft},
              {"minutesLeftText", minutesLeftText},
              {"holds", holds}};
}

Json BillLineView::toJson() const {
  return Json{{"kind", kind}, {"label", label}, {"detail", optJson(detail)}, {"amountText", optJson(amountText)}};
}

Json BillView::toJson() const {
  return Json{{"lines", listJson(lines)},
              {"offerText", optJson(offerText)},
              {"totalText", optJson(totalText)},
              {"derived", derived},
              {"hallName", hallName},
              {"tableName", tableName},
              {"startedText", optJson(startedText)},
              {"endedText", optJson(endedText)},
              {"paymentText", optJson(paymentText)}};
}

Json EndDialogFigures::toJson() const {
  return Json{{"offer", optJson(offer)},
              {"minutes", minutes},
              {"minutesText", minutesText},
              {"amountLabel", amountLabel},
              {"amountText", optJson(amountText)},
              {"discountText", optJson(discountText)},
              {"discountInvalid", discountInvalid},
              {"amountInvalid", amountInvalid},
              {"sessionGone", sessionGone},
              {"bill", optObject(bill)}};
}

Json ReservationDialogCheck::toJson() const {
  return Json{{"tableId", optJson(tableId)},
              {"reservedFrom", optJson(reservedFrom)},
              {"reservedUntil", optJson(reservedUntil)},
              {"invalidRange", invalidRange},
              {"endsInPast", endsInPast},
              {"overlapClient", optJson(overlapClient)}};
}

Json TableSettingsDialogForm::toJson() const {
  return Json{{"lightDriver", optJson(lightDriver)},
              {"draft", draft.toJson()},
              {"lightConfig", optJson(lightConfig)},
              {"preview", optJson(preview)}};
}

Json HistoryRow::toJson() const {
  Json j = session.toJson();
  j["tableLabel"] = tableLabel;
  j["durationText"] = optJson(durationText);
  j["amountText"] = optJson(amountText);
  j["offerText"] = optJson(offerText);
  j["discountText"] = optJson(discountText);
  j["startedText"] = startedText;
  j["bill"] = optObject(bill);
  return j;
}

Json HistoryView::toJson() const {
  return Json{{"loading", loading},
              {"empty", empty},
              {"count", count},
              {"filter", filter.toJson()},
              {"filterActive", filter.active()},
              {"fromAfterTo", fromAfterTo},
              {"sessions", listJson(sessions)},
              {"more", more},
              {"total", total},
              {"totalText", totalText}};
}

// The totals, days and table rows each extend their record's JSON with texts and bar sizes. This
// flattens the view's wrappers, so the page reads daily[i].date right beside daily[i].revenueText.
Json AnalyticsView::toJson() const {
  Json t = totals.toJson();
  t["revenueText"] = revenueText;
  t["averagePerSessionText"] = averagePerSessionText;
  Json d = Json::array();
  for (const auto& day : daily) {
    Json j = day.day.toJson();
    j["revenueText"] = day.revenueText;
    j["heightPercent"] = day.heightPercent;
    d.push_back(std::move(j));
  }
  Json r = Json::array();
  for (const auto& row : tables) {
    Json j = row.row.toJson();
    j["revenueText"] = row.revenueText;
    j["avgMinutesText"] = row.avgMinutesText;
    j["widthPercent"] = row.widthPercent;
    r.push_back(std::move(j));
  }
  return Json{{"days", days},
              {"loading", loading},
              {"totals", std::move(t)},
              {"daily", std::move(d)},
              {"tables", std::move(r)},
              {"report", report}};
}

// Builds the object key by key. Each nested view is converted by its own toJson, so a member added
// inside one view reaches the output without any change to this method.
Json FloorSnapshot::toJson() const {
  Json s = Json::object();
  s["now"] = now;
  s["ready"] = ready;
  s["businessId"] = optJson(businessId);
  s["shown"] = shown;
  s["activeTab"] = activeTab;
  s["analyticsDays"] = analyticsDays;
  s["hallDay"] = hallDay.toJson();
  s["deviceZone"] = deviceZone;
  s["pauseLightOff"] = pauseLightOff;
  s["warningBlink"] = warningBlink;
  s["hallPricing"] = hallPricing;
  s["rateRules"] = rateRules;
  s["tableTypes"] = tableTypes;
  // Only each archived table's id, name and type are sent, not the whole record.
  Json archived = Json::array();
  for (const auto& t : archivedTables)
    archived.push_back(Json{{"id", t.id}, {"name", t.name}, {"type", t.type}});
  s["archivedTables"] = std::move(archived);
  s["dialogMode"] = optJson(dialogMode);
  s["selectedTable"] = optObject(selectedTable);
  s["editingReservation"] = optObject(editingReservation);
  s["editingTableSettings"] = optObject(editingTableSettings);
  s["startDialog"] = optObject(startDialog);
  s["endDialog"] = optObject(endDialog);
  s["reservationDialog"] = optObject(reservationDialog);
  s["tableSettingsDialog"] = optObject(tableSettingsDialog);
  // The key names written here are the ones the page reads. A flag added to Busy is not sent
  // unless it also gets its own entry here.
  s["busy"] = Json{{"starting", busy.starting},           {"ending", busy.ending},
                   {"transferring", busy.transferring},   {"savingReservation", busy.savingReservation},
                   {"creatingTable", busy.creatingTable}, {"updatingTable", busy.updatingTable},
                   {"deletingTable", busy.deletingTable}};
  s["tables"] = listJson(tables);
  s["canTransfer"] = canTransfer;
  s["transferTargets"] = transferTargets;
  s["tariffs"] = listJson(tariffs);
  s["reservations"] = listJson(reservations);
  s["waitlist"] = waitlist.toJson();
  // The dashboard's figures are copied unchanged, with todayRevenueText sent beside the number.
  s["dashboard"] = Json{{"activeTables", dashboard.activeTables},
                        {"todayRevenue", dashboard.todayRevenue},
                        {"todayRevenueText", dashboard.todayRevenueText},
                        {"upcomingReservations", dashboard.upcomingReservations}};
  s["conflicts"] = conflicts;
  s["history"] = optObject(history);
  s["analytics"] = optObject(analytics);
  // Tells which of the four base reads have arrived, so the page can tell an empty list from one
  // that has not loaded yet.
  s["loaded"] = Json{{"tables", loaded.tables},
                     {"dashboard", loaded.dashboard},
                     {"tariffs", loaded.tariffs},
                     {"reservations", loaded.reservations}};
  return s;
}

}  // namespace kivora
