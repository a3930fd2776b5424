import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { normalizeApp, normalizeFloor } from './stores';
import type { AppSnapshot, AuthSnapshot, BilliardTable, BilliardTariff, Dashboard, EndDialogView, FloorBusy, FloorState, LightDraft, ReservationDialogView, ServiceSnapshot, StartDialogView, SyncSnapshot, TableSettingsDialogView } from './types';

// The core's snapshot members, as its own test holds them to what it sends.
const shape = JSON.parse(readFileSync(path.join(__dirname, 'floorSnapshot.keys.json'), 'utf8')) as Record<string, string[]>;

// Every member of the page's types, listed so that the compiler holds each list to its type.
const floorMembers: Record<keyof FloorState, true> = {
  businessId: true, hallDay: true, hallPricing: true, rateRules: true, tableTypes: true, deviceZone: true, pauseLightOff: true, warningBlink: true, archivedTables: true, activeTab: true, analyticsDays: true, dialogMode: true, selectedTableId: true, selectedTable: true,
  editingReservationId: true, editingReservation: true, editingTableSettingsId: true, editingTableSettings: true,
  startDialog: true, busy: true, loaded: true, tables: true, tariffs: true, reservations: true, waitlist: true, dashboard: true,
  endDialog: true, reservationDialog: true, tableSettingsDialog: true, now: true, history: true, analytics: true, conflicts: true, canTransfer: true, transferTargets: true,
};
const tableMembers: Record<keyof BilliardTable, true> = {
  id: true, name: true, type: true, status: true, lightIsOn: true, lightDriver: true, lightConfig: true, sortOrder: true, capacity: true,
  activeSession: true, activeTariff: true, overdue: true, lightInDoubt: true, estimate: true, estimateText: true, paused: true, clockStartedAt: true, nextReservation: true, booking: true, timeUp: true,
};
const busyMembers: Record<keyof FloorBusy, true> = {
  starting: true, ending: true, transferring: true, savingReservation: true, creatingTable: true, updatingTable: true, deletingTable: true,
};
const dashboardMembers: Record<keyof Dashboard, true> = { activeTables: true, todayRevenue: true, todayRevenueText: true, upcomingReservations: true };
const tariffMembers: Record<keyof BilliardTariff, true> = {
  id: true, businessId: true, name: true, durationMinutes: true, price: true, sortOrder: true, durationText: true, priceText: true,
};
const startDialogMembers: Record<keyof StartDialogView, true> = { tariffId: true, note: true, partyId: true, partyText: true };
const endDialogMembers: Record<keyof EndDialogView, true> = { offer: true, minutes: true, minutesText: true, amountLabel: true, amountText: true, discountText: true, discountInvalid: true, amountInvalid: true, sessionGone: true, bill: true };
const reservationDialogMembers: Record<keyof ReservationDialogView, true> = {
  tableId: true, reservedFrom: true, reservedUntil: true, invalidRange: true, endsInPast: true, overlapClient: true,
};

const tableSettingsDialogMembers: Record<keyof TableSettingsDialogView, true> = { lightDriver: true, draft: true, lightConfig: true, preview: true };
const lightDraftMembers: Record<keyof LightDraft, true> = {
  preset: true, method: true, url: true, pin: true, template: true, auth_header: true, body: true, device_id: true, access_key: true, secret_key: true,
  region: true, switch_code: true, broker: true, mqtt_port: true, use_tls: true, topic: true, username: true, password: true, payload_on: true,
  payload_off: true, tcp_protocol: true, tcp_host: true, tcp_port: true, tcp_unit_id: true, tcp_coil: true, tcp_command: true, serial_protocol: true,
  serial_port: true, serial_baud: true, serial_unit_id: true, serial_channel: true, serial_command: true,
};

const appMembers: Record<keyof AppSnapshot, true> = {
  started: true, dbReady: true, dbError: true, auth: true, sync: true, service: true, locale: true, lightAvailable: true,
};
const serviceMembers: Record<keyof ServiceSnapshot, true> = { address: true, onThisMachine: true };
const authMembers: Record<keyof AuthSnapshot, true> = {
  isAuthenticated: true, hasHydrated: true, ready: true, user: true, business: true, role: true, permissions: true,
};
const syncMembers: Record<keyof SyncSnapshot, true> = {
  status: true, pendingCount: true, lastSyncAt: true, refusedCount: true, refused: true, summary: true,
};

const sorted = (keys: string[]) => [...keys].sort();
const without = (keys: string[], gone: string[]) => sorted(keys.filter((k) => !gone.includes(k)));

describe('the floor snapshot contract', () => {
  it('the page reads every member the core sends, bar those named here, and no other', () => {
    // Sent but not read: the page knows these from the app state and its own requests.
    const unread = ['ready', 'shown'];
    // Worked out by the page from members it reads.
    const derived = ['selectedTableId', 'editingReservationId', 'editingTableSettingsId'];
    expect(without(Object.keys(floorMembers), derived)).toEqual(without(shape.snapshot!, unread));
    expect(sorted(Object.keys(tableMembers))).toEqual(without(shape.table!, ['businessId', 'createdAt', 'updatedAt', 'isActive']));
    expect(sorted(Object.keys(busyMembers))).toEqual(sorted(shape.busy!));
    expect(sorted(Object.keys(dashboardMembers))).toEqual(sorted(shape.dashboard!));
    expect(sorted(Object.keys(tariffMembers))).toEqual(without(shape.tariff!, ['createdAt', 'updatedAt']));
    expect(sorted(Object.keys(startDialogMembers))).toEqual(sorted(shape.startDialog!));
    expect(sorted(Object.keys(endDialogMembers))).toEqual(sorted(shape.endDialog!));
    expect(sorted(Object.keys(tableSettingsDialogMembers))).toEqual(sorted(shape.tableSettingsDialog!));
    expect(sorted(Object.keys(lightDraftMembers))).toEqual(sorted(shape.lightDraft!));
    expect(sorted(Object.keys(reservationDialogMembers))).toEqual(sorted(shape.reservationDialog!));
  });

  it('the app event has exactly the members the core sends', () => {
    expect(sorted(Object.keys(appMembers))).toEqual(sorted(shape.app!));
    expect(sorted(Object.keys(authMembers))).toEqual(sorted(shape.appAuth!));
    expect(sorted(Object.keys(syncMembers))).toEqual(sorted(shape.appSync!));
    expect(sorted(Object.keys(serviceMembers))).toEqual(sorted(shape.appService!));
    // No member is made up when absent: an account gate not sent is a closed one.
    expect(normalizeApp({ auth: {} }).auth.ready).toBe(false);
  });

  it('accepts the one shape the core sends and nothing nested elsewhere', () => {
    const table = { id: 't1', name: 'Table 1', type: 'pool', status: 'playing', lightIsOn: true, lightDriver: null, lightConfig: null, sortOrder: 0, activeSession: null, activeTariff: null, overdue: false, estimate: 1500, nextReservation: null };
    const floor = normalizeFloor({ tables: [table], selectedTable: table, canTransfer: true, now: '2026-01-01T09:00:00.000Z', endDialog: { offer: null, minutes: 61, minutesText: '1 h 1 m', amountText: null } });
    expect(floor.tables[0]!.estimate).toBe(1500);
    expect(floor.selectedTableId).toBe('t1');
    expect(floor.canTransfer).toBe(true);
    expect(floor.now).toBe(Date.parse('2026-01-01T09:00:00.000Z'));
    expect(floor.endDialog?.minutesText).toBe('1 h 1 m');
    // Every member of a table the core sends reaches the card (the light-in-doubt mark once did not).
    const full = Object.fromEntries(Object.keys(tableMembers).map((k) => [k, k === 'id' ? 't1' : (table as Record<string, unknown>)[k] ?? true]));
    expect(sorted(Object.keys(normalizeFloor({ tables: [full] }).tables[0]!))).toEqual(sorted(Object.keys(tableMembers)));
    expect(normalizeFloor({ tables: [{ ...table, lightInDoubt: true }] }).tables[0]!.lightInDoubt).toBe(true);
    // An older nesting of the reads is not a second accepted shape.
    expect(normalizeFloor({ reads: { tables: [table] } }).tables).toEqual([]);
  });

  it('takes the analytics report as sent and a broken one as empty, never as a crash', () => {
    const cell = { value: 2, text: '2.0', level: 100, label: 'Fri, 18:00: 2.0' };
    const report = {
      figures: [{ key: 'revenue', label: 'Revenue', text: '3 000 ₸', previousText: '1 000 ₸', value: 3000, previous: 1000, change: 200, changeText: '+200%' }],
      heat: { hours: ['18:00'], rows: [{ label: 'Fri', cells: [cell, 'junk'] }], maxText: '2.0' },
      byPayment: [{ key: 'cash', label: 'Cash', change: null }],
    };
    const a = normalizeFloor({ analytics: { days: 7, report } }).analytics!;
    expect(a.report!.figures[0]!.change).toBe(200);
    expect(a.report!.heat.rows[0]!.cells).toEqual([cell]);
    expect(a.report!.byPayment[0]!.change).toBeNull();
    expect(a.report!.byTariff).toEqual([]);
    const broken = normalizeFloor({ analytics: { days: 7, report: { heat: 'x', figures: {} } } }).analytics!;
    expect(broken.report!.heat.rows).toEqual([]);
    expect(broken.report!.figures).toEqual([]);
    expect(normalizeFloor({ analytics: { days: 7 } }).analytics!.report).toBeNull();
  });
});
