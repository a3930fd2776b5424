// The floor controller's commands: bound arguments in, the controller's
// action run, its outcome as the reply. The toasts an action raises come as
// `toast` events; the reply carries the same error text for callers that
// want it.
#include "core/api/core_app.h"

namespace kivora::api {

namespace {

using S = ArgType;

// Members of a table patch and their kinds; absent members stay unchanged,
// null writes NULL where the column allows it.
std::vector<ArgRule> tablePatchFields() {
  // Every member is optional, so an empty patch passes binding. A member of the wrong kind fails
  // before the controller is reached, and the error names the nested path. For example, sortOrder
  // "first" answers: argument "patch.sortOrder" must be an integer or null.
  return {optional("name", S::String),       optional("type", S::String),        optional("status", S::String),
          optional("lightIsOn", S::Boolean), optional("lightDriver", S::String), optional("lightConfig", S::String),
          optional("sortOrder", S::Integer), optional("isActive", S::Boolean),   optional("capacity", S::Integer)};
}

// The rules for floor.updateReservation's patch. Any subset of these members may be sent.
// reservedFrom and reservedUntil are bound as Instant, so a malformed time is refused at binding
// rather than inside the controller.
std::vector<ArgRule> reservationPatchFields() {
  return {optional("tableId", S::String),        optional("status", S::String),
          optional("note", S::String),           optional("clientName", S::String),
          optional("clientPhone", S::String),    optional("reservedFrom", S::Instant),
          optional("reservedUntil", S::Instant), optional("tariffId", S::String)};
}

// Shared by floor.saveReservation and floor.createReservation. tableId, clientName, reservedFrom
// and reservedUntil must be present, and a missing one answers with its full path, such as missing
// argument "request.clientName". businessId passes binding, but reservationRequestOf never reads
// it.
std::vector<ArgRule> reservationRequestFields() {
  return {
      required("tableId", S::String),       required("clientName", S::String),     optional("clientPhone", S::String),
      required("reservedFrom", S::Instant), required("reservedUntil", S::Instant), optional("tariffId", S::String),
      optional("status", S::String),        optional("note", S::String),           optional("businessId", S::String)};
}

// Shared by floor.setHistoryFilter and floor.exportCsv. The dates are bound as plain strings, so
// their format is left for the controller to judge.
std::vector<ArgRule> historyFilterFields() {
  return {optional("tableId", S::String), optional("paymentMethod", S::String), optional("fromDate", S::String),
          optional("toDate", S::String)};
}

// Expects JSON that has already passed reservationRequestFields. The required members are read
// with get<std::string>() and no checks of their own, because binding has already ensured they are
// present and are strings.
domain::ReservationRequest reservationRequestOf(const Json& j) {
  domain::ReservationRequest r;
  r.tableId = j["tableId"].get<std::string>();
  r.clientName = j["clientName"].get<std::string>();
  r.clientPhone = stringMember(j, "clientPhone");
  r.reservedFrom = j["reservedFrom"].get<std::string>();
  r.reservedUntil = j["reservedUntil"].get<std::string>();
  r.tariffId = stringMember(j, "tariffId");
  // status is written only when sent, so an absent status keeps ReservationRequest's own default.
  if (auto status = stringMember(j, "status")) r.status = *status;
  r.note = stringMember(j, "note");
  return r;  // the business is the open one, whatever the page sent
}

// Expects JSON bound by floor.upsertTariff's tariff rules, so name, durationMinutes and price are
// present with their checked kinds.
domain::TariffInput tariffInputOf(const Json& j) {
  domain::TariffInput t;
  t.id = stringMember(j, "id");
  t.name = j["name"].get<std::string>();
  // Both integer and floating JSON numbers are accepted. A floating value is truncated toward zero
  // by the cast, so 90.7 becomes 90 minutes.
  const Json& minutes = j["durationMinutes"];
  t.durationMinutes =
      minutes.is_number_integer() ? minutes.get<int64_t>() : static_cast<int64_t>(minutes.get<double>());
  t.price = j["price"].get<double>();
  // sortOrder is taken only when present and numeric. If it is absent or null, TariffInput's
  // default stays.
  if (auto it = j.find("sortOrder"); it != j.end() && it->is_number())
    t.sortOrder = it->is_number_integer() ? it->get<int64_t>() : static_cast<int64_t>(it->get<double>());
  return t;
}

// Adapts a controller Status to a command result. An error passes through unchanged, and success
// becomes JSON null. That is why a successful action replies {ok: true, result: null}.
Result<Json> nullOr(Status s) {
  if (!s) return s.takeError();
  return Json(nullptr);
}

}  // namespace

// Every handler captures `this` and a reference to the controller. A handler therefore runs only
// while both exist, and each acting handler reads the page's view through currentView() at
// dispatch time.
void CoreApp::registerFloorCommands() {
  FloorController& f = *floor_;
  // An action's reply: after the operation (and any light switch) settles.
  auto done = [alive = std::weak_ptr<bool>(alive_)](Reply reply) -> FloorController::Done {
    return [alive, reply = std::move(reply)](Status s) {
      auto live = alive.lock();
      // Two ways out: the pointer has expired, or the flag was set false. In either case the Reply
      // is never called.
      if (!live || !*live) return;
      reply(nullOr(std::move(s)));
    };
  };
  // One rule object reused by many commands, so they all bind and report "tableId" the same way.
  const ArgRule tableId = required("tableId", S::String);

  // --- page lifecycle and page state
  // The floor runs while at least one page shows it; each page has its own view.
  commands_.addSync("floor.show", {}, [this, &f](const Args&) -> Result<Json> {
    // A page with no view, or a call outside a dispatch, gets 0. That case is refused here rather
    // than showing the floor for nobody.
    const ViewId view = currentView();
    if (!view) return fail("floor.show: no page");
    // Each page shows the floor in its own view. A second page starts afresh, with no dialog,
    // while the floor stays shared.
    f.show(view);
    return Json(nullptr);
  });
  commands_.addSync("floor.hide", {}, [this, &f](const Args&) -> Result<Json> {
    // Hiding the last showing view stops the floor (anyShown becomes false). A view that is
    // already hidden is passed as it stands.
    f.hide(currentView());
    return Json(nullptr);
  });
  // Not tied to a view: this refreshes the one shared floor for every page.
  commands_.addSync("floor.revalidate", {}, [&f](const Args&) -> Result<Json> {
    f.revalidate();
    return Json(nullptr);
  });
  // Returns the controller's Result directly, so the snapshot itself is the reply's result.
  commands_.addSync("floor.snapshot", {},
                    [this, &f](const Args&) -> Result<Json> { return f.snapshot(currentView()); });
  commands_.addSync("floor.setActiveTab", {required("tab", S::String)},
                    [this, &f](const Args& a) { return nullOr(f.setActiveTab(currentView(), a.text("tab"))); });
  commands_.addSync("floor.setAnalyticsDays", {required("days", S::Integer)}, [this, &f](const Args& a) {
    const int64_t days = a.integer("days");
    // Out-of-range values collapse to -1 before the narrowing cast, so an int64 never truncates
    // into a wrong int. For example, 7 passes as 7, while 5000 and -3 both become -1.
    return nullOr(f.setAnalyticsDays(currentView(), days > 1000 || days < 0 ? -1 : static_cast<int>(days)));
  });
  // After binding, the whole filter object is handed on, with the members checked against
  // historyFilterFields.
  commands_.addSync("floor.setHistoryFilter", {required("filter", S::Object).with(historyFilterFields())},
                    [this, &f](const Args& a) { return nullOr(f.setHistoryFilter(currentView(), a.json("filter"))); });

  // --- dialogs
  // The start dialog's prefill comes only from the core's own arrival flow.
  commands_.addSync("floor.openStartSession", {tableId},
                    [this, &f](const Args& a) { return nullOr(f.openStartSession(currentView(), a.text("tableId"))); });
  // Dialogs belong to the view. Opening one changes dialogMode only in the acting page's floor
  // state.
  commands_.addSync("floor.openEndSession", {tableId},
                    [this, &f](const Args& a) { return nullOr(f.openEndSession(currentView(), a.text("tableId"))); });
  commands_.addSync("floor.openTransferDialog", {tableId}, [this, &f](const Args& a) {
    return nullOr(f.openTransferDialog(currentView(), a.text("tableId")));
  });
  commands_.addSync("floor.openTableSettings", {tableId}, [this, &f](const Args& a) {
    return nullOr(f.openTableSettings(currentView(), a.text("tableId")));
  });
  // Both ids are optional, so the same command opens a fresh reservation, one preset to a table,
  // or an existing reservation.
  commands_.addSync(
      "floor.openReservationDialog", {optional("tableId", S::String), optional("reservationId", S::String)},
      [this, &f](const Args& a) {
        return nullOr(f.openReservationDialog(currentView(), a.optText("tableId"), a.optText("reservationId")));
      });
  // Sets that page's dialogMode to "createTable". Other pages' views keep their own dialog.
  commands_.addSync("floor.openCreateTable", {},
                    [this, &f](const Args&) { return nullOr(f.openCreateTable(currentView())); });
  commands_.addSync("floor.closeDialog", {}, [this, &f](const Args&) { return nullOr(f.closeDialog(currentView())); });
  // Dialog drafts: the choices the dialog's figures depend on, as the operator makes them.
  commands_.addSync("floor.editEndAmount", {required("amount", S::String)},
                    [this, &f](const Args& a) { return nullOr(f.editEndAmount(currentView(), a.text("amount"))); });
  // Kind and discount stay as the operator typed them; reading them is left to the controller.
  commands_.addSync("floor.editEndDiscount", {required("kind", S::String), required("discount", S::String)},
                    [this, &f](const Args& a) {
                      return nullOr(f.editEndDiscount(currentView(), a.text("kind"), a.text("discount")));
                    });
  commands_.addSync(
      "floor.editReservationDraft",
      {nullable("tableId", S::String), nullable("reservedFrom", S::Instant), nullable("reservedUntil", S::Instant)},
      [this, &f](const Args& a) {
        // ReservationDraft is filled by position: tableId, reservedFrom, reservedUntil. The rule
        // list and the struct's member order must stay aligned.
        return nullOr(f.editReservationDraft(
            currentView(),
            ReservationDraft{a.optText("tableId"), a.optText("reservedFrom"), a.optText("reservedUntil")}));
      });

  // --- play
  commands_.add("floor.startSession",
                {tableId, nullable("tariffId", S::String), required("isUnlimited", S::Boolean),
                 optional("note", S::String), optional("untilBooking", S::String)},
                [this, &f, done](const Args& a, Reply reply) {
                  // tariffId may be null, which is how unlimited play starts with no tariff. The
                  // table then reports status "playing".
                  StartRequest r;
                  r.tableId = a.text("tableId");
                  r.tariffId = a.optText("tariffId");
                  r.isUnlimited = a.flag("isUnlimited");
                  r.note = a.optText("note");
                  r.untilBooking = a.optText("untilBooking");
                  // The reply waits for the controller's completion through done(), so it arrives
                  // after the operation and any light switch settle.
                  f.startSession(currentView(), r, done(std::move(reply)));
                });
  commands_.add("floor.endSession",
                {required("sessionId", S::String), tableId, required("amount", S::String),
                 required("paymentMethod", S::String), optional("note", S::String),
                 optional("discountKind", S::String), optional("discount", S::String),
                 optional("discountReason", S::String)},
                [this, &f, done](const Args& a, Reply reply) {
                  EndRequest r;
                  r.sessionId = a.text("sessionId");
                  r.tableId = a.text("tableId");
                  // The amount stays as text (amountField), and the controller reads it.
                  r.amountField = a.text("amount");
                  r.paymentMethod = a.text("paymentMethod");
                  r.note = a.optText("note");
                  // An absent discount kind or discount becomes an empty string. note and
                  // discountReason, by contrast, stay optional.
                  r.discountKind = a.optText("discountKind").value_or("");
                  r.discountField = a.optText("discount").value_or("");
                  r.discountReason = a.optText("discountReason");
                  f.endSession(currentView(), r, done(std::move(reply)));
                });
  commands_.add("floor.voidSession", {tableId, required("reason", S::String)},
                [this, &f, done](const Args& a, Reply reply) {
                  // Both the table and the reason are required. The controller decides whether the
                  // session can be voided.
                  f.voidSession(currentView(), a.text("tableId"), a.text("reason"), done(std::move(reply)));
                });
  commands_.add("floor.pauseSession", {tableId}, [this, &f, done](const Args& a, Reply reply) {
    f.pauseSession(currentView(), a.text("tableId"), done(std::move(reply)));
  });
  commands_.add("floor.resumeSession", {tableId}, [this, &f, done](const Args& a, Reply reply) {
    f.resumeSession(currentView(), a.text("tableId"), done(std::move(reply)));
  });
  // Binding only checks that minutes is an integer. Zero reaches the controller, which answers
  // "Minutes to add must be positive" and raises the same text as an error toast.
  commands_.add("floor.extendSession", {tableId, required("minutes", S::Integer)},
                [this, &f, done](const Args& a, Reply reply) {
                  f.extendSession(currentView(), a.text("tableId"), a.integer("minutes"), done(std::move(reply)));
                });
  commands_.add("floor.transferSession", {tableId, required("targetTableId", S::String)},
                [this, &f, done](const Args& a, Reply reply) {
                  // Both table ids are passed as sent. Whether the target can take the session is
                  // checked by the controller.
                  f.transferSession(currentView(), a.text("tableId"), a.text("targetTableId"), done(std::move(reply)));
                });
  // Synchronous, so it answers at once with nullOr of the controller's Status.
  commands_.addSync("floor.notifySessionExpired", {tableId}, [this, &f](const Args& a) {
    return nullOr(f.notifySessionExpired(currentView(), a.text("tableId")));
  });

  // --- tables and lights
  commands_.add("floor.toggleLight", {tableId}, [this, &f, done](const Args& a, Reply reply) {
    // Toggles through the controller. The reply comes only once the switch has settled.
    f.toggleLight(currentView(), a.text("tableId"), done(std::move(reply)));
  });
  // Replies with what these fields make: {lightConfig, preview, draft,
  // defaults}, the text a save would store, what switching on would send,
  // the fields with the defaults that follow a changed choice, and what a
  // blank field stands for.
  commands_.addSync("floor.editLightDraft", {nullable("driver", S::String), required("draft", S::Object)},
                    [this, &f](const Args& a) -> Result<Json> {
                      // An unreadable draft is refused before the controller runs, with its reason
                      // prefixed by the command name.
                      auto sent = LightDraft::fromJson(a.json("draft"));
                      if (!sent) return fail("floor.editLightDraft: " + sent.error());
                      const auto driver = a.optText("driver");
                      // The controller answers with the draft it settled on. Every later figure in
                      // the reply is computed from that draft, not from the one sent.
                      auto draft = f.editLightDraft(currentView(), driver, std::move(*sent));
                      if (!draft) return draft.takeError();
                      // lightConfig and preview start as null. They stay null when the helpers
                      // below yield nothing for this driver and draft.
                      Json made{{"lightConfig", nullptr},
                                {"preview", nullptr},
                                {"draft", draft->toJson()},
                                {"defaults", lightDefaults(*draft)}};
                      if (auto text = lightConfigFromDraft(driver, *draft)) made["lightConfig"] = *text;
                      if (auto preview = lightPreview(driver, *draft)) made["preview"] = *preview;
                      return made;
                    });
  // On success the acting page gets the "Table added" success toast and a result of null. Every
  // showing page receives the new floor state.
  commands_.add("floor.createTable", {required("name", S::String), required("type", S::String)},
                [this, &f, done](const Args& a, Reply reply) {
                  f.createTable(currentView(), a.text("name"), a.text("type"), done(std::move(reply)));
                });
  commands_.add("floor.updateTable", {tableId, required("patch", S::Object).with(tablePatchFields())},
                [this, &f, done](const Args& a, Reply reply) {
                  // fromJson runs only after tablePatchFields has bound the patch, so it sees
                  // members of the right kinds.
                  f.updateTable(currentView(), a.text("tableId"), domain::TablePatch::fromJson(a.json("patch")),
                                done(std::move(reply)));
                });
  commands_.add("floor.saveTableSettings",
                {tableId, required("form", S::Object)
                              .with({required("name", S::String), required("type", S::String),
                                     required("maintenance", S::Boolean), required("sortOrder", S::String),
                                     optional("capacity", S::String), nullable("lightDriver", S::String),
                                     optional("lightDraft", S::Object)})},
                [this, &f, done](const Args& a, Reply reply) {
                  // The form is already bound. sortOrder and capacity arrive as text, to be parsed
                  // by the controller along with the other form fields.
                  const Json& j = a.json("form");
                  domain::TableSettingsForm form;
                  form.name = j["name"].get<std::string>();
                  form.type = j["type"].get<std::string>();
                  form.maintenance = j["maintenance"].get<bool>();
                  form.sortOrderText = j["sortOrder"].get<std::string>();
                  // An absent capacity is passed as an empty string.
                  form.capacityText = stringMember(j, "capacity").value_or("");
                  form.lightDriver = stringMember(j, "lightDriver");
                  // The stored configuration is made from the fields sent with the save.
                  LightDraft light;
                  // lightDraft is read only when it is an object. Otherwise the save stores a
                  // default-constructed LightDraft.
                  if (auto it = j.find("lightDraft"); it != j.end() && it->is_object()) {
                    auto draft = LightDraft::fromJson(*it);
                    // An unreadable light draft answers the error at once, and the controller is
                    // never called.
                    if (!draft) return reply(fail("floor.saveTableSettings: " + draft.error()));
                    light = std::move(*draft);
                  }
                  f.saveTableSettings(currentView(), a.text("tableId"), form, light, done(std::move(reply)));
                });
  commands_.add("floor.moveTable", {tableId, required("position", S::Integer)},
                [this, &f, done](const Args& a, Reply reply) {
                  // position is bound as an integer. Its range is left to the controller.
                  f.moveTable(currentView(), a.text("tableId"), a.integer("position"), done(std::move(reply)));
                });
  commands_.add("floor.markTableReady", {tableId}, [this, &f, done](const Args& a, Reply reply) {
    f.markTableReady(currentView(), a.text("tableId"), done(std::move(reply)));
  });
  commands_.add("floor.archiveTable", {tableId, required("archived", S::Boolean)},
                [this, &f, done](const Args& a, Reply reply) {
                  // One command for both directions: archived true archives the table, false
                  // restores it.
                  f.archiveTable(currentView(), a.text("tableId"), a.flag("archived"), done(std::move(reply)));
                });
  commands_.add("floor.deleteTable", {tableId}, [this, &f, done](const Args& a, Reply reply) {
    f.deleteTable(currentView(), a.text("tableId"), done(std::move(reply)));
  });

  // --- tariffs
  commands_.add(
      "floor.upsertTariff",
      {required("tariff", S::Object)
           .with({optional("id", S::String), required("name", S::String), required("durationMinutes", S::Integer),
                  required("price", S::Amount), optional("sortOrder", S::Integer), optional("businessId", S::String)})},
      [this, &f, done](const Args& a, Reply reply) {
        // Built by tariffInputOf, which relies on the nested rules above to have checked the
        // members.
        f.upsertTariff(currentView(), tariffInputOf(a.json("tariff")), done(std::move(reply)));
      });
  // No arguments. The controller makes the new tariff itself.
  commands_.add("floor.addTariff", {},
                [this, &f, done](const Args&, Reply reply) { f.addTariff(currentView(), done(std::move(reply))); });
  commands_.add("floor.saveTariffEdit",
                {required("tariffId", S::String), required("name", S::String), required("minutes", S::String),
                 required("price", S::String)},
                [this, &f, done](const Args& a, Reply reply) {
                  // Unlike upsertTariff, minutes and price come as raw text from the editing
                  // fields, and the controller parses them.
                  f.saveTariffEdit(currentView(), a.text("tariffId"), a.text("name"), a.text("minutes"),
                                   a.text("price"), done(std::move(reply)));
                });
  commands_.add("floor.deleteTariff", {required("tariffId", S::String)}, [this, &f, done](const Args& a, Reply reply) {
    f.deleteTariff(currentView(), a.text("tariffId"), done(std::move(reply)));
  });

  // --- reservations
  const ArgRule reservationId = required("reservationId", S::String);
  commands_.add("floor.saveReservation",
                {required("request", S::Object).with(reservationRequestFields()), optional("id", S::String)},
                [this, &f, done](const Args& a, Reply reply) {
                  // The request and the optional id are both passed through. What the id changes
                  // is decided by the controller.
                  f.saveReservation(currentView(), reservationRequestOf(a.json("request")), a.optText("id"),
                                    done(std::move(reply)));
                });
  commands_.add("floor.createReservation", {required("request", S::Object).with(reservationRequestFields())},
                [this, &f, done](const Args& a, Reply reply) {
                  // Shares reservationRequestFields with floor.saveReservation, so both refuse the
                  // same missing members.
                  f.createReservation(currentView(), reservationRequestOf(a.json("request")), done(std::move(reply)));
                });
  commands_.add("floor.updateReservation", {reservationId, required("patch", S::Object).with(reservationPatchFields())},
                [this, &f, done](const Args& a, Reply reply) {
                  // The patch is bound by reservationPatchFields before it is converted, so absent
                  // members stay absent.
                  f.updateReservation(currentView(), a.text("reservationId"),
                                      domain::ReservationPatch::fromJson(a.json("patch")), done(std::move(reply)));
                });
  commands_.add("floor.cancelReservation", {reservationId}, [this, &f, done](const Args& a, Reply reply) {
    // Addressed by the reservation's id. floor.cancelTableReservation below is addressed by table
    // instead.
    f.cancelReservation(currentView(), a.text("reservationId"), done(std::move(reply)));
  });
  commands_.add("floor.cancelTableReservation", {tableId}, [this, &f, done](const Args& a, Reply reply) {
    f.cancelTableReservation(currentView(), a.text("tableId"), done(std::move(reply)));
  });
  commands_.add("floor.arriveReservation", {reservationId}, [this, &f, done](const Args& a, Reply reply) {
    // Marks the reservation as arrived through the controller, and replies after it settles.
    f.arriveReservation(currentView(), a.text("reservationId"), done(std::move(reply)));
  });

  // --- the waitlist
  commands_.add("floor.addToWaitlist",
                {required("party", S::Object)
                     .with({required("partyName", S::String), required("partySize", S::String),
                            optional("phone", S::String), optional("note", S::String)})},
                [this, &f, done](const Args& a, Reply reply) {
                  // The party is already bound. partySize stays text for the controller to read.
                  const Json& j = a.json("party");
                  WaitlistForm form;
                  form.partyName = j["partyName"].get<std::string>();
                  form.partySize = j["partySize"].get<std::string>();
                  form.phone = stringMember(j, "phone");
                  form.note = stringMember(j, "note");
                  f.addToWaitlist(currentView(), form, done(std::move(reply)));
                });
  commands_.add("floor.leaveWaitlist", {required("partyId", S::String)}, [this, &f, done](const Args& a, Reply reply) {
    // Addressed by the party's id, which the controller resolves.
    f.leaveWaitlist(currentView(), a.text("partyId"), done(std::move(reply)));
  });
  commands_.addSync("floor.seatWaitingParty", {required("partyId", S::String), tableId}, [this, &f](const Args& a) {
    // Synchronous: the reply carries the controller's Status at once.
    return nullOr(f.seatWaitingParty(currentView(), a.text("partyId"), a.text("tableId")));
  });

  // --- conflicts between devices
  commands_.add("floor.keepBothPayments", {required("sessionId", S::String)},
                [this, &f, done](const Args& a, Reply reply) {
                  // Both this command and floor.voidPayment below are addressed by the session
                  // whose payments conflict.
                  f.keepBothPayments(currentView(), a.text("sessionId"), done(std::move(reply)));
                });
  commands_.add("floor.voidPayment",
                {required("sessionId", S::String), required("transactionId", S::String), required("reason", S::String)},
                [this, &f, done](const Args& a, Reply reply) {
                  // The reason is required, and it is passed along with the session and
                  // transaction ids.
                  f.voidPayment(currentView(), a.text("sessionId"), a.text("transactionId"), a.text("reason"),
                                done(std::move(reply)));
                });

  // --- history
  commands_.addSync("floor.exportCsv", {optional("filters", S::Object).with(historyFilterFields())},
                    [this, &f](const Args& a) {
                      // Absent filters become an empty object. Note the argument order here: the
                      // filters come before the view.
                      return f.exportCsv(a.has("filters") ? a.json("filters") : Json::object(), currentView());
                    });
  // Extends the history shown in the acting page's view.
  commands_.addSync("floor.showMoreHistory", {},
                    [this, &f](const Args&) { return nullOr(f.showMoreHistory(currentView())); });

  // --- the hall's day (settings)
  commands_.addSync(
      "floor.setHallDay",
      {required("settings", S::Object).with({optional("timeZone", S::String), optional("dayStartHour", S::Integer)})},
      [this, &f](const Args& a) { return nullOr(f.setHallDay(a.json("settings"), currentView())); });
  // Not tied to a view: this is a hall-wide setting.
  commands_.addSync("floor.setPauseLightOff", {required("off", S::Boolean)},
                    [&f](const Args& a) { return nullOr(f.setPauseLightOff(a.flag("off"))); });
  // Hall-wide like the line above, with no view passed.
  commands_.addSync("floor.setWarningBlink", {required("on", S::Boolean)},
                    [&f](const Args& a) { return nullOr(f.setWarningBlink(a.flag("on"))); });

  // --- how the hall bills: its settings and rate rules. A save whose fields
  // do not read answers {saved: false, errors: {field: text}} and writes
  // nothing.
  commands_.addSync("floor.hallPricing", {},
                    [this, &f](const Args&) -> Result<Json> { return f.hallPricingJson(currentView()); });
  // Most members are bound as Any, so binding admits any JSON value. Reading them is done by
  // saveHallPricing, which answers {saved: false, errors} for fields it cannot read.
  commands_.addSync("floor.saveHallPricing",
                    {required("settings", S::Object)
                         .with({optional("baseHourlyRate", S::Any), optional("roundingMinutes", S::Any),
                                optional("roundingDirection", S::Any), optional("minimumCharge", S::Any),
                                optional("proRataExtensions", S::Boolean), optional("bookingShowMinutes", S::Any),
                                optional("holdMinutes", S::Any), optional("noShowGraceMinutes", S::Any),
                                optional("warningMinutes", S::Any), optional("prepaidLightOff", S::Boolean)})},
                    [this, &f](const Args& a) { return f.saveHallPricing(a.json("settings"), currentView()); });
  // Returns the controller's Result directly as the reply.
  commands_.addSync("floor.rateRules", {},
                    [this, &f](const Args&) -> Result<Json> { return f.rateRulesJson(currentView()); });
  // Like the pricing save, loose members are read by the controller, and its Result is the reply,
  // not nullOr.
  commands_.addSync(
      "floor.saveRateRule",
      {required("rule", S::Object)
           .with({optional("id", S::String), optional("name", S::Any), optional("allDay", S::Boolean),
                  optional("days", S::Array), optional("start", S::Any), optional("end", S::Any),
                  optional("rateKind", S::String), optional("rate", S::Any), optional("tableIds", S::Array),
                  optional("tableTypes", S::Array), optional("sortOrder", S::Integer)})},
      [this, &f](const Args& a) { return f.saveRateRule(a.json("rule"), currentView()); });
  // The rule id comes first and the view second, in the same order as the other rule calls.
  commands_.addSync("floor.deleteRateRule", {required("ruleId", S::String)},
                    [this, &f](const Args& a) { return nullOr(f.deleteRateRule(a.text("ruleId"), currentView())); });
}

}  // namespace kivora::api
