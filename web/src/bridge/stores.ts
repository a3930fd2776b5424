import { Store } from './store';
import { followCoreClock } from './clock';
import type { BridgeClient, ConnectionStatus } from './client';
import type {
  BillLineView,
  BillView,
  AppSnapshot,
  BilliardReservation,
  BilliardTable,
  BilliardTariff,
  CardBooking,
  FloorBusy,
  FloorState,
  FloorTab,
  DialogMode,
  EndDialogView,
  FloorConflicts,
  HallPricing,
  HistoryView,
  LightDraft,
  RateRule,
  ReservationDialogView,
  TableSettingsDialogView,
  AnalyticsReportView,
  AnalyticsView,
  RevenueShareRow,
  ToastEvent,
  WaitlistView,
} from './types';

// Stores fed by the core's events. The UI renders them and never writes them
// itself: the next snapshot from the core replaces them whole.

export const connectionStore = new Store<ConnectionStatus>('connecting');
export const appStore = new Store<AppSnapshot | null>(null);
export const floorStore = new Store<FloorState | null>(null);

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => !!v && typeof v === 'object' && !Array.isArray(v);
const str = (v: unknown): string | null => (typeof v === 'string' ? v : null);
const num = (v: unknown, d = 0): number => (typeof v === 'number' && Number.isFinite(v) ? v : d);
const bool = (v: unknown): boolean => v === true || v === 1;
const arr = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

export function normalizeApp(data: unknown): AppSnapshot {
  const d = isObj(data) ? data : {};
  const a = isObj(d.auth) ? d.auth : {};
  const s = isObj(d.sync) ? d.sync : {};
  return {
    started: bool(d.started),
    dbReady: bool(d.dbReady),
    dbError: str(d.dbError) || null,
    auth: {
      isAuthenticated: bool(a.isAuthenticated),
      hasHydrated: bool(a.hasHydrated),
      ready: bool(a.ready),
      user: isObj(a.user) ? (a.user as AppSnapshot['auth']['user']) : null,
      business: isObj(a.business) ? (a.business as AppSnapshot['auth']['business']) : null,
      role: str(a.role),
      permissions: arr(a.permissions).filter((x): x is string => typeof x === 'string'),
    },
    sync: {
      status: str(s.status) ?? 'offline',
      pendingCount: num(s.pendingCount),
      lastSyncAt: str(s.lastSyncAt),
      refusedCount: num(s.refusedCount),
      refused: arr(s.refused).flatMap((r) =>
        isObj(r) && str(r.id)
          ? [
              {
                id: r.id as string,
                entity: str(r.entity) ?? '',
                entityId: str(r.entityId) ?? '',
                operation: str(r.operation) ?? 'upsert',
                label: str(r.label),
                error: str(r.error) ?? '',
                at: str(r.at) ?? '',
                atText: str(r.atText) ?? '',
              },
            ]
          : [],
      ),
      summary: str(s.summary) ?? 'offline',
    },
    service: {
      address: str(isObj(d.service) ? d.service.address : null) ?? '',
      onThisMachine: isObj(d.service) && bool(d.service.onThisMachine),
    },
    locale: str(d.locale) ?? 'ru',
    lightAvailable: bool(d.lightAvailable),
  };
}

function normalizeTariff(v: unknown): BilliardTariff | null {
  if (!isObj(v) || !str(v.id)) return null;
  return {
    id: v.id as string,
    businessId: str(v.businessId) ?? undefined,
    name: str(v.name) ?? '',
    durationMinutes: num(v.durationMinutes),
    price: num(v.price),
    sortOrder: num(v.sortOrder),
    durationText: str(v.durationText) ?? '',
    priceText: str(v.priceText) ?? '',
  };
}

function normalizeReservation(v: unknown): BilliardReservation | null {
  if (!isObj(v) || !str(v.id)) return null;
  return {
    id: v.id as string,
    tableId: str(v.tableId) ?? '',
    tableName: str(v.tableName),
    clientName: str(v.clientName) ?? '',
    clientPhone: str(v.clientPhone),
    reservedFrom: str(v.reservedFrom) ?? '',
    reservedUntil: str(v.reservedUntil) ?? '',
    tariffId: str(v.tariffId),
    status: str(v.status) ?? 'pending',
    note: str(v.note),
    fromText: str(v.fromText) ?? '',
    fromClockText: str(v.fromClockText) ?? '',
    untilClockText: str(v.untilClockText) ?? '',
  };
}

function normalizeTable(v: unknown): BilliardTable | null {
  if (!isObj(v) || !str(v.id)) return null;
  const s = isObj(v.activeSession) ? v.activeSession : null;
  return {
    id: v.id as string,
    name: str(v.name) ?? '',
    type: str(v.type) ?? 'standard',
    status: str(v.status) ?? 'idle',
    lightIsOn: bool(v.lightIsOn),
    lightDriver: str(v.lightDriver) || null,
    lightConfig: str(v.lightConfig),
    sortOrder: num(v.sortOrder),
    capacity: typeof v.capacity === 'number' ? v.capacity : null,
    activeSession:
      s && str(s.id) && str(s.startedAt)
        ? {
            id: s.id as string,
            tableId: str(s.tableId) ?? (v.id as string),
            tariffId: str(s.tariffId),
            startedAt: s.startedAt as string,
            scheduledEndAt: str(s.scheduledEndAt),
            isUnlimited: bool(s.isUnlimited),
            note: str(s.note),
            pausedAt: str(s.pausedAt),
          }
        : null,
    activeTariff: 'activeTariff' in v ? normalizeTariff(v.activeTariff) : undefined,
    overdue: 'overdue' in v ? bool(v.overdue) : undefined,
    lightInDoubt: 'lightInDoubt' in v ? bool(v.lightInDoubt) : undefined,
    estimate: 'estimate' in v ? (typeof v.estimate === 'number' ? v.estimate : null) : undefined,
    estimateText: 'estimateText' in v ? str(v.estimateText) : undefined,
    paused: 'paused' in v ? bool(v.paused) : undefined,
    clockStartedAt: 'clockStartedAt' in v ? str(v.clockStartedAt) : undefined,
    nextReservation: 'nextReservation' in v ? normalizeReservation(v.nextReservation) : undefined,
    booking: 'booking' in v ? normalizeCardBooking(v.booking) : undefined,
    timeUp: 'timeUp' in v ? bool(v.timeUp) : undefined,
  };
}

function normalizeConflicts(v: unknown): FloorConflicts {
  const c = isObj(v) ? v : {};
  return {
    paidTwice: arr(c.paidTwice)
      .filter(isObj)
      .map((x) => ({
        sessionId: str(x.sessionId) ?? '',
        tableId: str(x.tableId) ?? '',
        tableName: str(x.tableName),
        startedAt: str(x.startedAt) ?? '',
        endedAt: str(x.endedAt),
        payments: arr(x.payments)
          .filter(isObj)
          .map((p) => ({
            id: str(p.id) ?? '',
            amount: num(p.amount),
            amountText: str(p.amountText) ?? '',
            createdAt: str(p.createdAt) ?? '',
            createdText: str(p.createdText) ?? '',
            description: str(p.description),
          })),
      })),
    playedTwice: arr(c.playedTwice)
      .filter(isObj)
      .map((x) => ({
        tableId: str(x.tableId) ?? '',
        tableName: str(x.tableName) ?? '',
        sessions: arr(x.sessions)
          .filter(isObj)
          .map((s) => ({ id: str(s.id) ?? '', startedAt: str(s.startedAt) ?? '' })),
      })),
  };
}

function normalizeHistory(v: unknown): HistoryView | null {
  if (!isObj(v)) return null;
  const f = isObj(v.filter) ? v.filter : {};
  return {
    loading: bool(v.loading),
    empty: bool(v.empty),
    count: num(v.count),
    fromAfterTo: bool(v.fromAfterTo),
    more: bool(v.more),
    filter: {
      tableId: str(f.tableId) ?? 'all',
      paymentMethod: str(f.paymentMethod) ?? 'all',
      fromDate: str(f.fromDate) ?? '',
      toDate: str(f.toDate) ?? '',
    },
    filterActive: bool(v.filterActive),
    sessions: arr(v.sessions)
      .filter(isObj)
      .map((x) => ({
        id: str(x.id) ?? '',
        tableLabel: str(x.tableLabel) ?? '',
        startedAt: str(x.startedAt) ?? '',
        startedText: str(x.startedText) ?? '',
        durationMinutes: typeof x.durationMinutes === 'number' ? x.durationMinutes : null,
        durationText: str(x.durationText),
        amount: typeof x.amount === 'number' ? x.amount : null,
        amountText: str(x.amountText),
        paymentMethod: str(x.paymentMethod),
        note: str(x.note),
        voidedAt: str(x.voidedAt),
        voidReason: str(x.voidReason),
        offerText: str(x.offerText),
        discountText: str(x.discountText),
        discountPercent: typeof x.discountPercent === 'number' ? x.discountPercent : null,
        discountReason: str(x.discountReason),
        bill: normalizeBill(x.bill),
      })),
    total: num(v.total),
    totalText: str(v.totalText) ?? '',
  };
}

function normalizeAnalytics(v: unknown): AnalyticsView | null {
  if (!isObj(v)) return null;
  const t = isObj(v.totals) ? v.totals : {};
  return {
    days: num(v.days, 30),
    loading: bool(v.loading),
    totals: {
      revenue: num(t.revenue),
      revenueText: str(t.revenueText) ?? '',
      sessions: num(t.sessions),
      averagePerSession: num(t.averagePerSession),
      averagePerSessionText: str(t.averagePerSessionText) ?? '',
    },
    daily: arr(v.daily)
      .filter(isObj)
      .map((x) => ({
        date: str(x.date) ?? '',
        sessions: num(x.sessions),
        revenue: num(x.revenue),
        revenueText: str(x.revenueText) ?? '',
        heightPercent: num(x.heightPercent, 4),
      })),
    tables: arr(v.tables)
      .filter(isObj)
      .map((x) => ({
        tableName: str(x.tableName) ?? '',
        sessions: num(x.sessions),
        revenue: num(x.revenue),
        revenueText: str(x.revenueText) ?? '',
        avgMinutes: num(x.avgMinutes),
        avgMinutesText: str(x.avgMinutesText) ?? '',
        widthPercent: num(x.widthPercent),
      })),
    report: normalizeReport(v.report),
  };
}

const text = (v: unknown): string => str(v) ?? '';
const change = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const objs = (v: unknown): Obj[] => arr(v).filter(isObj);

function normalizeShares(v: unknown): RevenueShareRow[] {
  return objs(v).map((x) => ({
    key: text(x.key),
    label: text(x.label),
    sessions: num(x.sessions),
    revenueText: text(x.revenueText),
    previousRevenueText: text(x.previousRevenueText),
    widthPercent: num(x.widthPercent),
    previousWidthPercent: num(x.previousWidthPercent),
    change: change(x.change),
    changeText: text(x.changeText),
  }));
}

function normalizeReport(v: unknown): AnalyticsReportView | null {
  if (!isObj(v)) return null;
  const heat = isObj(v.heat) ? v.heat : {};
  return {
    figures: objs(v.figures).map((x) => ({
      key: text(x.key),
      label: text(x.label),
      text: text(x.text),
      previousText: text(x.previousText),
      value: num(x.value),
      previous: num(x.previous),
      change: change(x.change),
      changeText: text(x.changeText),
    })),
    tableCount: num(v.tableCount),
    days: objs(v.days).map((x) => ({ date: text(x.date), label: text(x.label), percent: num(x.percent), text: text(x.text) })),
    tables: objs(v.tables).map((x) => ({
      name: text(x.name),
      percent: num(x.percent),
      text: text(x.text),
      previousPercent: num(x.previousPercent),
      previousText: text(x.previousText),
      playedText: text(x.playedText),
    })),
    heat: {
      hours: arr(heat.hours).map(text),
      rows: objs(heat.rows).map((r) => ({
        label: text(r.label),
        cells: objs(r.cells).map((c) => ({ value: num(c.value), text: text(c.text), level: num(c.level), label: text(c.label) })),
      })),
      maxText: text(heat.maxText),
    },
    peaks: objs(v.peaks).map((x) => ({ hour: num(x.hour), label: text(x.label), text: text(x.text) })),
    byTariff: normalizeShares(v.byTariff),
    byPayment: normalizeShares(v.byPayment),
    byTableType: normalizeShares(v.byTableType),
  };
}

const BILL_KINDS: BillLineView['kind'][] = ['play', 'package', 'extra', 'pause', 'rounding', 'minimum', 'amountSet', 'discount'];

function normalizeBill(v: unknown): BillView | null {
  if (!isObj(v)) return null;
  return {
    // A line of a kind this page does not know (a newer core's) is left out.
    lines: objs(v.lines)
      .filter((l) => BILL_KINDS.includes(l.kind as BillLineView['kind']))
      .map((l) => ({ kind: l.kind as BillLineView['kind'], label: text(l.label), detail: str(l.detail), amountText: str(l.amountText) })),
    offerText: str(v.offerText),
    totalText: str(v.totalText),
    derived: bool(v.derived),
    hallName: text(v.hallName),
    tableName: text(v.tableName),
    startedText: str(v.startedText),
    endedText: str(v.endedText),
    paymentText: str(v.paymentText),
  };
}

function normalizeEndDialog(v: unknown): EndDialogView | null {
  if (!isObj(v)) return null;
  return {
    offer: typeof v.offer === 'number' ? v.offer : null,
    minutes: num(v.minutes),
    minutesText: str(v.minutesText) ?? '',
    amountLabel: str(v.amountLabel) ?? '',
    amountText: str(v.amountText),
    discountText: str(v.discountText),
    discountInvalid: bool(v.discountInvalid),
    amountInvalid: bool(v.amountInvalid),
    sessionGone: bool(v.sessionGone),
    bill: normalizeBill(v.bill),
  };
}

const LIGHT_DRAFT_TEXTS = [
  'preset', 'method', 'url', 'pin', 'template', 'auth_header', 'body', 'device_id', 'access_key', 'secret_key', 'region', 'switch_code', 'broker',
  'mqtt_port', 'topic', 'username', 'password', 'payload_on', 'payload_off', 'tcp_protocol', 'tcp_host', 'tcp_port', 'tcp_unit_id', 'tcp_coil',
  'tcp_command', 'serial_protocol', 'serial_port', 'serial_baud', 'serial_unit_id', 'serial_channel', 'serial_command',
] as const;

function normalizeTableSettingsDialog(v: unknown): TableSettingsDialogView | null {
  if (!isObj(v) || !isObj(v.draft)) return null;
  const d = v.draft;
  const draft = { use_tls: bool(d.use_tls) } as LightDraft;
  for (const k of LIGHT_DRAFT_TEXTS) draft[k] = str(d[k]) ?? '';
  return { lightDriver: str(v.lightDriver), draft, lightConfig: str(v.lightConfig), preview: str(v.preview) };
}

function normalizeReservationDialog(v: unknown): ReservationDialogView | null {
  if (!isObj(v)) return null;
  return {
    tableId: str(v.tableId),
    reservedFrom: str(v.reservedFrom),
    reservedUntil: str(v.reservedUntil),
    invalidRange: bool(v.invalidRange),
    endsInPast: bool(v.endsInPast),
    overlapClient: str(v.overlapClient),
  };
}

function normalizeWaitlist(v: unknown): WaitlistView {
  const w = isObj(v) ? v : {};
  const parties = arr(w.parties)
    .filter(isObj)
    .filter((p) => !!str(p.id))
    .map((p) => ({
      id: p.id as string,
      partyName: str(p.partyName) ?? '',
      partySize: num(p.partySize, 1),
      phone: str(p.phone),
      note: str(p.note),
      joinedAt: str(p.joinedAt) ?? '',
      partyText: str(p.partyText) ?? '',
      waitedMinutes: num(p.waitedMinutes),
      waitedText: str(p.waitedText) ?? '',
      estimateMinutes: typeof p.estimateMinutes === 'number' ? p.estimateMinutes : null,
      estimateText: str(p.estimateText) ?? '',
    }));
  const offers = arr(w.offers)
    .filter(isObj)
    .filter((o) => !!str(o.partyId) && !!str(o.tableId))
    .map((o) => ({ partyId: o.partyId as string, tableId: o.tableId as string, text: str(o.text) ?? '' }));
  return { parties, offers };
}

function normalizeCardBooking(v: unknown): CardBooking | null {
  if (!isObj(v) || !str(v.id)) return null;
  return {
    id: v.id as string,
    clientName: str(v.clientName) ?? '',
    reservedFrom: str(v.reservedFrom) ?? '',
    timeText: str(v.timeText) ?? '',
    minutesLeft: num(v.minutesLeft),
    minutesLeftText: str(v.minutesLeftText) ?? '',
    holds: bool(v.holds),
  };
}

function normalizeHallPricing(v: unknown): HallPricing {
  const p = isObj(v) ? v : {};
  const base = p.baseHourlyRate;
  return {
    baseHourlyRate: typeof base === 'number' ? base : null,
    baseHourlyRateText: str(p.baseHourlyRateText),
    firstTariffRateText: str(p.firstTariffRateText),
    roundingMinutes: num(p.roundingMinutes),
    roundingDirection: p.roundingDirection === 'nearest' ? 'nearest' : 'up',
    minimumCharge: num(p.minimumCharge),
    minimumChargeText: str(p.minimumChargeText) ?? '',
    proRataExtensions: bool(p.proRataExtensions),
    roundingChoices: arr(p.roundingChoices).filter((x): x is number => typeof x === 'number'),
    bookingShowMinutes: num(p.bookingShowMinutes, 120),
    holdMinutes: num(p.holdMinutes, 30),
    noShowGraceMinutes: num(p.noShowGraceMinutes, 15),
    prepaidLightOff: bool(p.prepaidLightOff),
    warningMinutes: num(p.warningMinutes, 5),
  };
}

function normalizeRateRule(v: unknown): RateRule | null {
  if (!isObj(v) || !str(v.id)) return null;
  const texts = (x: unknown) => arr(x).filter((y): y is string => typeof y === 'string');
  return {
    id: str(v.id) ?? '',
    name: str(v.name) ?? '',
    allDay: bool(v.allDay),
    days: arr(v.days).filter((x): x is number => typeof x === 'number'),
    start: str(v.start) ?? '00:00',
    end: str(v.end) ?? '00:00',
    rateKind: v.rateKind === 'percent' ? 'percent' : 'hourly',
    rate: num(v.rate),
    rateText: str(v.rateText) ?? '',
    tableIds: texts(v.tableIds),
    tableTypes: texts(v.tableTypes),
    sortOrder: num(v.sortOrder),
  };
}

const TABS: FloorTab[] = ['tables', 'reservations', 'history', 'analytics', 'settings'];
const MODES = ['start', 'end', 'transfer', 'tableSettings', 'reservation', 'createTable'];

export function normalizeFloor(data: unknown): FloorState {
  const d = isObj(data) ? data : {};
  const b = isObj(d.busy) ? d.busy : {};
  const busy: FloorBusy = {
    starting: bool(b.starting),
    ending: bool(b.ending),
    transferring: bool(b.transferring),
    savingReservation: bool(b.savingReservation),
    creatingTable: bool(b.creatingTable),
    updatingTable: bool(b.updatingTable),
    deletingTable: bool(b.deletingTable),
  };
  const dash = isObj(d.dashboard) ? d.dashboard : {};
  const tab = str(d.activeTab) as FloorTab | null;
  const mode = str(d.dialogMode);
  const start = isObj(d.startDialog) ? d.startDialog : null;
  const loaded = isObj(d.loaded) ? d.loaded : null;
  return {
    businessId: str(d.businessId),
    hallDay: {
      timeZone: (isObj(d.hallDay) ? str(d.hallDay.timeZone) : null) ?? '',
      dayStartHour: isObj(d.hallDay) ? num(d.hallDay.dayStartHour) : 0,
    },
    hallPricing: normalizeHallPricing(d.hallPricing),
    rateRules: arr(d.rateRules).map(normalizeRateRule).filter((r): r is RateRule => !!r),
    tableTypes: arr(d.tableTypes).filter((x): x is string => typeof x === 'string'),
    deviceZone: str(d.deviceZone) ?? '',
    pauseLightOff: bool(d.pauseLightOff),
    warningBlink: bool(d.warningBlink),
    archivedTables: arr(d.archivedTables)
      .filter(isObj)
      .map((x) => ({ id: str(x.id) ?? '', name: str(x.name) ?? '', type: str(x.type) ?? 'standard' }))
      .filter((x) => x.id !== ''),
    activeTab: tab && TABS.includes(tab) ? tab : 'tables',
    analyticsDays: num(d.analyticsDays, 30),
    dialogMode: mode && MODES.includes(mode) ? (mode as DialogMode) : null,
    selectedTableId: isObj(d.selectedTable) ? str(d.selectedTable.id) : null,
    selectedTable: isObj(d.selectedTable) ? normalizeTable(d.selectedTable) : null,
    editingReservationId: isObj(d.editingReservation) ? str(d.editingReservation.id) : null,
    editingReservation: isObj(d.editingReservation) ? normalizeReservation(d.editingReservation) : null,
    editingTableSettingsId: isObj(d.editingTableSettings) ? str(d.editingTableSettings.id) : null,
    editingTableSettings: isObj(d.editingTableSettings) ? normalizeTable(d.editingTableSettings) : null,
    startDialog: start
      ? { tariffId: str(start.tariffId), note: str(start.note) ?? '', partyId: str(start.partyId), partyText: str(start.partyText) }
      : null,
    busy,
    loaded: { tables: loaded ? bool(loaded.tables) : false },
    tables: arr(d.tables).map(normalizeTable).filter((t): t is BilliardTable => !!t),
    tariffs: arr(d.tariffs).map(normalizeTariff).filter((t): t is BilliardTariff => !!t),
    reservations: arr(d.reservations)
      .map(normalizeReservation)
      .filter((r): r is BilliardReservation => !!r),
    waitlist: normalizeWaitlist(d.waitlist),
    history: normalizeHistory(d.history),
    analytics: normalizeAnalytics(d.analytics),
    conflicts: normalizeConflicts(d.conflicts),
    canTransfer: bool(d.canTransfer),
    transferTargets: arr(d.transferTargets).filter((x): x is string => typeof x === 'string'),
    endDialog: normalizeEndDialog(d.endDialog),
    reservationDialog: normalizeReservationDialog(d.reservationDialog),
    tableSettingsDialog: normalizeTableSettingsDialog(d.tableSettingsDialog),
    now: typeof d.now === 'string' && !Number.isNaN(Date.parse(d.now)) ? Date.parse(d.now) : undefined,
    dashboard: {
      activeTables: num(dash.activeTables),
      todayRevenue: num(dash.todayRevenue),
      todayRevenueText: str(dash.todayRevenueText) ?? '',
      upcomingReservations: num(dash.upcomingReservations),
    },
  };
}

export function normalizeToast(data: unknown): ToastEvent | null {
  if (!isObj(data)) return null;
  const kind = str(data.kind);
  if (kind !== 'success' && kind !== 'error' && kind !== 'info' && kind !== 'warning') return null;
  return {
    id: str(data.id) ?? undefined,
    kind,
    text: str(data.text) ?? '',
    durationMs: typeof data.durationMs === 'number' ? data.durationMs : undefined,
    details: str(data.details) ?? undefined,
  };
}

export interface EventSinks {
  toast(t: ToastEvent): void;
  chime(): void;
}

/** Wires a client's events into the stores. */
export function attachStores(client: BridgeClient, sinks: EventSinks): () => void {
  const offStatus = client.onStatus((s) => connectionStore.set(s));
  const offEvent = client.onEvent((event, data) => {
    switch (event) {
      case 'app':
        appStore.set(normalizeApp(data));
        break;
      case 'floor': {
        const floor = normalizeFloor(data);
        if (floor.now !== undefined) followCoreClock(floor.now);
        floorStore.set(floor);
        break;
      }
      case 'toast': {
        const t = normalizeToast(data);
        if (t) sinks.toast(t);
        break;
      }
      case 'chime':
        sinks.chime();
        break;
      default:
        break;
    }
  });
  connectionStore.set(client.status);
  return () => {
    offStatus();
    offEvent();
  };
}
