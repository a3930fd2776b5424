// Records and snapshots as the core publishes them (camelCase JSON).

export type TableStatus = 'idle' | 'playing' | 'reserved' | 'maintenance' | (string & {});
export type PaymentMethod = 'cash' | 'card' | 'account';
export type ToastKind = 'success' | 'error' | 'info' | 'warning';
export type FloorTab = 'tables' | 'reservations' | 'history' | 'analytics' | 'settings';
export type DialogMode =
  | 'start'
  | 'end'
  | 'transfer'
  | 'tableSettings'
  | 'reservation'
  | 'createTable'
  | null;

export interface BilliardSession {
  id: string;
  tableId: string;
  tariffId: string | null;
  startedAt: string;
  scheduledEndAt: string | null;
  isUnlimited: boolean;
  note?: string | null;
  /** While paused, the pause's start (the clock stands there). */
  pausedAt?: string | null;
}

export interface BilliardTable {
  id: string;
  name: string;
  type: string;
  status: TableStatus;
  lightIsOn: boolean;
  lightDriver: string | null;
  /** The light driver's settings as stored (JSON text), or none. */
  lightConfig?: string | null;
  sortOrder?: number;
  /** How many players the table takes; null: not said, any party fits. */
  capacity?: number | null;
  activeSession?: BilliardSession | null;
  /** What the core worked out for the card: the running session's tariff, the overdue mark, the next booking. */
  activeTariff?: BilliardTariff | null;
  overdue?: boolean;
  /** The last switch of this table's light failed; cleared by the next one that works. */
  lightInDoubt?: boolean;
  /** The running estimate under the timer, as the core worked it out (null: none), and its money text. */
  estimate?: number | null;
  estimateText?: string | null;
  /** The running session is paused; its play clock counts from `clockStartedAt` (the start moved on by the pauses). */
  paused?: boolean;
  clockStartedAt?: string | null;
  nextReservation?: BilliardReservation | null;
  /** The booking the card shows (coming within the hall's window, or started and awaited); `holds`: a start here asks first. */
  booking?: CardBooking | null;
  /** Prepaid play whose light went off at its end: it waits for payment. */
  timeUp?: boolean;
}

export interface CardBooking {
  id: string;
  clientName: string;
  reservedFrom: string;
  /** reservedFrom as a time of day, in the page's language at the hall's time ("18:30"). */
  timeText: string;
  minutesLeft: number;
  minutesLeftText: string;
  holds: boolean;
}

export interface BilliardTariff {
  id: string;
  businessId?: string;
  name: string;
  durationMinutes: number;
  price: number;
  sortOrder: number;
  /** The duration and the price as the core writes them for the operator. */
  durationText: string;
  priceText: string;
}

export interface BilliardReservation {
  id: string;
  tableId: string;
  /** The booked table's name in the upcoming list; none once the table is gone. */
  tableName?: string | null;
  clientName: string;
  clientPhone: string | null;
  reservedFrom: string;
  reservedUntil: string;
  tariffId: string | null;
  status: string;
  note: string | null;
  /** The start with its day ("14.12, 18:30") and the start and end as times of day, in the page's language at the hall's time. */
  fromText: string;
  fromClockText: string;
  untilClockText: string;
}

export interface Dashboard {
  activeTables: number;
  todayRevenue: number;
  todayRevenueText: string;
  upcomingReservations: number;
}

export interface FloorBusy {
  starting: boolean;
  ending: boolean;
  transferring: boolean;
  savingReservation: boolean;
  creatingTable: boolean;
  updatingTable: boolean;
  deletingTable: boolean;
}

/** One payment of a play paid twice, as the core lists it (oldest first). */
export interface ConflictPayment {
  id: string;
  amount: number;
  amountText: string;
  createdAt: string;
  /** When it was taken, in the page's language at the hall's time. */
  createdText: string;
  description: string | null;
}

/** A play ended and paid on two devices: both payments stand until a manager keeps both or voids one. */
export interface PaidTwice {
  sessionId: string;
  tableId: string;
  tableName: string | null;
  startedAt: string;
  endedAt: string | null;
  payments: ConflictPayment[];
}

/** A table with more than one running play; the card shows the first, the others wait to be ended. */
export interface PlayedTwice {
  tableId: string;
  tableName: string;
  sessions: { id: string; startedAt: string }[];
}

export interface FloorConflicts {
  paidTwice: PaidTwice[];
  playedTwice: PlayedTwice[];
}

/** What the start dialog opens with, chosen by the core when it opens. */
export interface StartDialogView {
  /** The tile selected first; null selects unlimited play. */
  tariffId: string | null;
  /** The note field's first text (the arrival's client and note, else empty). */
  note: string;
  /** The waiting party this start seats, and the dialog's line about it (null: an ordinary start). */
  partyId?: string | null;
  partyText?: string | null;
}

/** A party on the waitlist as the core publishes it, its waits worked out on the core's clock. */
export interface WaitingParty {
  id: string;
  partyName: string;
  partySize: number;
  phone: string | null;
  note: string | null;
  joinedAt: string;
  /** "party of 3" */
  partyText: string;
  waitedMinutes: number;
  waitedText: string;
  /** Minutes until the table it is expected to get frees; null: no table it fits has a known end. */
  estimateMinutes: number | null;
  estimateText: string;
}

/** A free table offered to a waiting party, with the question for the operator. */
export interface WaitlistOffer {
  partyId: string;
  tableId: string;
  text: string;
}

export interface WaitlistView {
  parties: WaitingParty[];
  offers: WaitlistOffer[];
}

/** A table off the floor: it keeps its history and bookings. */
export interface ArchivedTable {
  id: string;
  name: string;
  type: string;
}

/** The hall's day: its time zone (IANA name; empty = this device's) and the hour it starts. */
export interface HallDaySettings {
  timeZone: string;
  dayStartHour: number;
}

/** How the hall bills (its synced settings), as the core publishes them with their texts. */
export interface HallPricing {
  /** null: unlimited play without a tariff starts on the first tariff's rate. */
  baseHourlyRate: number | null;
  baseHourlyRateText: string | null;
  /** The first tariff's hourly rate, the base while none is set. */
  firstTariffRateText: string | null;
  roundingMinutes: number;
  roundingDirection: 'up' | 'nearest';
  minimumCharge: number;
  minimumChargeText: string;
  proRataExtensions: boolean;
  /** The block sizes offered (0 = none). */
  roundingChoices: number[];
  /** How the floor keeps time: booking show window, hold window, grace for a no-show (minutes). */
  bookingShowMinutes: number;
  holdMinutes: number;
  noShowGraceMinutes: number;
  /** Fixed-time play's light goes off at its end, warned so many minutes before. */
  prepaidLightOff: boolean;
  warningMinutes: number;
}

/** A rate rule: a time-of-day rate, or (allDay) the own rate of tables or table types. */
export interface RateRule {
  id: string;
  name: string;
  allDay: boolean;
  /** 0 = Monday .. 6 = Sunday. */
  days: number[];
  /** "HH:MM", local to the hall. */
  start: string;
  end: string;
  rateKind: 'hourly' | 'percent';
  rate: number;
  /** "1 200 ₸/h" or "50 % of the normal rate". */
  rateText: string;
  tableIds: string[];
  tableTypes: string[];
  sortOrder: number;
}

export interface FloorState {
  businessId: string | null;
  hallDay: HallDaySettings;
  /** How the hall bills (while the Settings tab is shown). */
  hallPricing: HallPricing;
  /** The hall's rate rules by order (while the Settings tab is shown). */
  rateRules: RateRule[];
  /** The table types in use on the floor (while the Settings tab is shown). */
  tableTypes: string[];
  /** This device's own zone name, when known. */
  deviceZone: string;
  /** A pause switches the table's light off (this device's setting). */
  pauseLightOff: boolean;
  /** The warning before prepaid play's end blinks the light where the board confirms every switch (this device). */
  warningBlink: boolean;
  /** Tables taken off the floor, by name (while the Settings tab is shown). */
  archivedTables: ArchivedTable[];
  activeTab: FloorTab;
  analyticsDays: number;
  dialogMode: DialogMode;
  selectedTableId: string | null;
  /** The table the open dialog is for, as the core last read it. */
  selectedTable?: BilliardTable | null;
  editingReservationId: string | null;
  /** The booking the reservation dialog edits, as the core holds it. */
  editingReservation?: BilliardReservation | null;
  editingTableSettingsId: string | null;
  editingTableSettings?: BilliardTable | null;
  /** The start dialog's first selection while it is open on this page. */
  startDialog: StartDialogView | null;
  busy: FloorBusy;
  loaded: { tables: boolean };
  tables: BilliardTable[];
  tariffs: BilliardTariff[];
  reservations: BilliardReservation[];
  /** The parties waiting, in the order they came, and the free tables offered to them. */
  waitlist: WaitlistView;
  dashboard: Dashboard;
  /** The end dialog's figures while it is open on this page. */
  endDialog: EndDialogView | null;
  /** The reservation dialog's draft and checks while it is open on this page. */
  reservationDialog: ReservationDialogView | null;
  /** The table-settings dialog's light section as the core holds it, while it is open on this page. */
  tableSettingsDialog: TableSettingsDialogView | null;
  /** The core's clock when it made this snapshot (Unix ms); pages count toward the core's instants from it. */
  now?: number;
  history: HistoryView | null;
  analytics: AnalyticsView | null;
  /** What devices of the hall did to one play without hearing of each other; the core finds them alike everywhere. */
  conflicts: FloorConflicts;
  /** At least one table is idle, so playing cards offer a transfer. */
  canTransfer: boolean;
  /** Where the selected table's play may move: idle tables other than it, in floor order (ids). */
  transferTargets: string[];
}

export interface EndDialogView {
  /** The amount offered when the dialog opened (null leaves the field empty). */
  offer: number | null;
  /** Minutes played, on the core's clock, and their duration text. */
  minutes: number;
  minutesText: string;
  /** The amount field's label, naming the hall's currency. */
  amountLabel: string;
  /** The accept button's figure for the amount as typed, less the discount (null while the field is empty). */
  amountText: string | null;
  /** What the typed discount takes off (null: none or unreadable), and whether it is refused. */
  discountText: string | null;
  discountInvalid: boolean;
  /** The typed amount is one the end refuses: shown under the field, the accept button off and without a figure. */
  amountInvalid?: boolean;
  /** The play has ended or moved on another page or device: nothing to accept here. */
  sessionGone?: boolean;
  /** The offer in lines as the end would keep it (null: the play has no price). */
  bill: BillView | null;
}

/** One line of a bill as the core words it: times in the hall's zone or a name, how it was made, its money. */
export interface BillLineView {
  kind: 'play' | 'package' | 'extra' | 'pause' | 'rounding' | 'minimum' | 'amountSet' | 'discount';
  label: string;
  detail: string | null;
  amountText: string | null;
}

/** A bill and the receipt's heading. */
export interface BillView {
  lines: BillLineView[];
  /** What the lines price, when it differs from the total. */
  offerText: string | null;
  totalText: string | null;
  /** Play ended before bills were kept in lines: only what its record tells. */
  derived: boolean;
  hallName: string;
  tableName: string;
  startedText: string | null;
  endedText: string | null;
  paymentText: string | null;
}

export interface ReservationDialogView {
  /** The draft as the core holds it: chosen table (null: none) and UTC instants (null: incomplete). */
  tableId: string | null;
  reservedFrom: string | null;
  reservedUntil: string | null;
  /** The end is at or before the start. */
  invalidRange: boolean;
  /** The end is already past (such a booking is refused). */
  endsInPast: boolean;
  /** The client of the first other booking the span overlaps, or null. */
  overlapClient: string | null;
}

/** Every light driver's fields of the table-settings form at once, as texts (use_tls a switch). */
export interface LightDraft {
  preset: string;
  method: string;
  url: string;
  pin: string;
  template: string;
  auth_header: string;
  body: string;
  device_id: string;
  access_key: string;
  secret_key: string;
  region: string;
  switch_code: string;
  broker: string;
  mqtt_port: string;
  use_tls: boolean;
  topic: string;
  username: string;
  password: string;
  payload_on: string;
  payload_off: string;
  tcp_protocol: string;
  tcp_host: string;
  tcp_port: string;
  tcp_unit_id: string;
  tcp_coil: string;
  tcp_command: string;
  serial_protocol: string;
  serial_port: string;
  serial_baud: string;
  serial_unit_id: string;
  serial_channel: string;
  serial_command: string;
}

/** What a blank light field stands for under the draft's choices (the core's defaults), by the form's names. */
export interface LightDefaults {
  pin: string;
  mqtt_port: string;
  tcp_port: string;
  serial_channel: string;
}

/** How a test switch of a table's light went, worded by the core. */
export interface LightTestResult {
  ok: boolean;
  /** The device answered that it switched (false: sent, or failed). */
  confirmed: boolean;
  text: string;
  /** The driver's own words behind a failure. */
  details?: string;
}

export interface TableSettingsDialogView {
  /** The chosen driver (null: no light control). */
  lightDriver: string | null;
  /** The fields: seeded from the table's stored configuration when the dialog opens, then as edited. */
  draft: LightDraft;
  /** The configuration text a save of these fields stores (null without a driver). */
  lightConfig: string | null;
  /** What switching on will send, or null when there is nothing to show. */
  preview: string | null;
}

/** The choices the reservation dialog's checks depend on, as sent to the core. */
export interface ReservationDraft {
  tableId: string | null;
  reservedFrom: string | null;
  reservedUntil: string | null;
}

export interface AuthSnapshot {
  isAuthenticated: boolean;
  hasHydrated: boolean;
  /** The account gate: the stored account is restored (and a due token renewal has settled). */
  ready: boolean;
  user: { email?: string; name?: string } | null;
  /** The hall; its currency (ISO 4217) and how the page's language writes it ("EUR €"). */
  business: { id: string; name?: string; currency?: string; currencyText?: string } | null;
  role: string | null;
  permissions: string[];
}

/** A change the service refused, kept on the device until the operator sends it again or discards it. */
export interface RefusedChange {
  /** What "sync.resendRefused" and "sync.discardRefused" name. */
  id: string;
  entity: string;
  entityId: string;
  operation: 'upsert' | 'delete' | (string & {});
  /** The row's own name when it has one. */
  label: string | null;
  /** The service's reason. */
  error: string;
  at: string;
  /** When, in the page's language at the hall's time. */
  atText: string;
}

export interface SyncSnapshot {
  status: 'offline' | 'syncing' | 'online' | 'error' | (string & {});
  /** Local changes waiting to be pushed, live. */
  pendingCount: number;
  lastSyncAt: string | null;
  refusedCount: number;
  refused: RefusedChange[];
  /** The header's one word, decided by the core: most pressing first. */
  summary: 'refused' | 'offline' | 'waiting' | 'synced' | (string & {});
}

/** Where the hall's data is served from, as the core reads its address. */
export interface ServiceSnapshot {
  /** The service base URL in use. */
  address: string;
  /** This machine's own service (the built-in one the program starts). */
  onThisMachine: boolean;
}

export interface AppSnapshot {
  /** The core's start-up has run (the database gate may still hold). */
  started: boolean;
  dbReady: boolean;
  dbError: string | null;
  auth: AuthSnapshot;
  sync: SyncSnapshot;
  service: ServiceSnapshot;
  locale: string;
  lightAvailable: boolean;
}

export interface ToastEvent {
  id?: string;
  kind: ToastKind;
  text: string;
  durationMs?: number;
  /** The technical detail behind the text, shown on request. */
  details?: string;
}

// Requests the dialogs hand to the floor controller.
export interface StartRequest {
  tableId: string;
  tariffId: string | null;
  isUnlimited: boolean;
  note?: string;
  /** Play on a held table that ends as this booking starts. */
  untilBooking?: string;
}

export interface EndRequest {
  sessionId: string;
  tableId: string;
  /** The amount as typed; the core reads it. */
  amount: string;
  paymentMethod: PaymentMethod;
  note?: string;
  /** A discount off the amount: its kind, the figure as typed and the reason. */
  discountKind?: DiscountKind;
  discount?: string;
  discountReason?: string;
}

export type DiscountKind = 'amount' | 'percent';

export type ReservationStatus = 'pending' | 'confirmed' | 'arrived';

export interface ReservationRequest {
  businessId: string;
  tableId: string;
  clientName: string;
  clientPhone: string | null;
  reservedFrom: string;
  reservedUntil: string;
  tariffId: string | null;
  status: ReservationStatus;
  note: string | null;
}

export interface HistoryFilter {
  tableId: string;
  paymentMethod: string;
  fromDate: string;
  toDate: string;
}

export interface HistoryRow {
  id: string;
  tableLabel: string;
  startedAt: string;
  /** When play began, with its day, in the page's language at the hall's time. */
  startedText: string;
  durationMinutes: number | null;
  durationText: string | null;
  amount: number | null;
  amountText: string | null;
  paymentMethod: string | null;
  note: string | null;
  /** Closed without payment, and why. */
  voidedAt: string | null;
  voidReason: string | null;
  /** The offer kept beside the amount, and the discount taken off with its percentage and reason. */
  offerText: string | null;
  discountText: string | null;
  discountPercent: number | null;
  discountReason: string | null;
  /** The bill in lines (null for voided play). */
  bill: BillView | null;
}

export interface HistoryView {
  loading: boolean;
  /** The business has no ended session at all. */
  empty: boolean;
  /** Sessions of the filter, over every page. */
  count: number;
  filter: HistoryFilter;
  filterActive: boolean;
  /** The from-date is after the to-date: nothing is read. */
  fromAfterTo: boolean;
  /** The pages read so far, newest start first. */
  sessions: HistoryRow[];
  /** A further page exists. */
  more: boolean;
  total: number;
  totalText: string;
}

/** A figure of the period beside the previous period's; `change` in whole percent, null without a previous figure. */
export interface ReportFigure {
  key: string;
  label: string;
  text: string;
  previousText: string;
  value: number;
  previous: number;
  change: number | null;
  /** The change in the page's percent form with its sign; empty without a previous figure. */
  changeText: string;
}

/** Revenue of one tariff, payment method or table type, sized against the largest of both periods. */
export interface RevenueShareRow {
  key: string;
  label: string;
  sessions: number;
  revenueText: string;
  previousRevenueText: string;
  widthPercent: number;
  previousWidthPercent: number;
  change: number | null;
  changeText: string;
}

/** The pictures of the Analytics tab, every figure, text and size made by the core. */
export interface AnalyticsReportView {
  figures: ReportFigure[];
  tableCount: number;
  days: { date: string; label: string; percent: number; text: string }[];
  tables: { name: string; percent: number; text: string; previousPercent: number; previousText: string; playedText: string }[];
  /** Rows Monday to Sunday; hours from the hour the hall's day starts. `level` is 0..100 of the busiest cell. */
  heat: { hours: string[]; rows: { label: string; cells: { value: number; text: string; level: number; label: string }[] }[]; maxText: string };
  peaks: { hour: number; label: string; text: string }[];
  byTariff: RevenueShareRow[];
  byPayment: RevenueShareRow[];
  byTableType: RevenueShareRow[];
}

export interface AnalyticsView {
  days: number;
  loading: boolean;
  report: AnalyticsReportView | null;
  totals: { revenue: number; revenueText: string; sessions: number; averagePerSession: number; averagePerSessionText: string };
  daily: { date: string; sessions: number; revenue: number; revenueText: string; heightPercent: number }[];
  tables: {
    tableName: string;
    sessions: number;
    revenue: number;
    revenueText: string;
    avgMinutes: number;
    avgMinutesText: string;
    widthPercent: number;
  }[];
}

/** The table-settings form as filled in; the core makes the patch from it. */
export interface TableSettingsForm {
  name: string;
  type: string;
  maintenance: boolean;
  /** The sort order field as typed. */
  sortOrder: string;
  /** The players it takes as typed; empty: not said (any party fits). */
  capacity?: string;
  lightDriver: string | null;
  /** The light section's fields; the core makes the stored configuration from them. */
  lightDraft: LightDraft;
}

/** The waitlist form as typed; the core reads and checks it. */
export interface WaitlistDraft {
  partyName: string;
  partySize: string;
  phone?: string;
  note?: string;
}
