import { bridge, BridgeError } from '../bridge';
import { desktopSaveFile } from '../bridge/desktop';
import type {
  EndRequest,
  FloorTab,
  HallDaySettings,
  HistoryFilter,
  ReservationDraft,
  ReservationRequest,
  StartRequest,
  LightTestResult,
  TableSettingsForm,
  WaitlistDraft,
} from '../bridge/types';
import { toast } from '../controls';
import { translate } from '../i18n';

// The floor controller's actions as the screens call them. The core reports
// each outcome itself (toasts, refreshed snapshots, the dialog closed or left
// open), so a failed reply is only logged here; a failure to reach the core at
// all is shown, since nobody else can.
export async function run(cmd: string, args: Record<string, unknown> = {}): Promise<boolean> {
  try {
    await bridge().call(cmd, args);
    return true;
  } catch (e) {
    const message = e instanceof Error ? e.message : String(e);
    // Unreached: said in the operator's language (the banner says it too); leaving the floor is no
    // action of theirs, so that one stays quiet.
    if (e instanceof BridgeError && e.unreachable) {
      if (cmd !== 'floor.hide') toast.error(translate('app.unreachable'));
    } else console.warn(`[floor] ${cmd} failed:`, message);
    return false;
  }
}

/** As run, for a form that shows the core's refusal beside its fields: null when done, else the core's text. */
export async function attempt(cmd: string, args: Record<string, unknown> = {}): Promise<string | null> {
  try {
    await bridge().call(cmd, args);
    return null;
  } catch (e) {
    const message = e instanceof Error ? e.message : String(e);
    if (e instanceof BridgeError && e.unreachable) toast.error(message);
    return message;
  }
}

/** A form's save as the core answers it: saved, or its refusals under the fields' names ("" for one of no field). */
export interface FormAnswer {
  saved: boolean;
  id?: string;
  errors: Record<string, string>;
}

async function saveForm(cmd: string, args: Record<string, unknown>): Promise<FormAnswer> {
  try {
    const answer = await bridge().call<{ saved?: boolean; id?: string; errors?: Record<string, string> }>(cmd, args);
    return { saved: answer?.saved === true, id: answer?.id, errors: answer?.errors ?? {} };
  } catch (e) {
    const message = e instanceof Error ? e.message : String(e);
    if (e instanceof BridgeError && e.unreachable) toast.error(message);
    return { saved: false, errors: { '': message } };
  }
}

/** The rate rule editor's fields as typed. */
export interface RateRuleForm {
  id?: string;
  name: string;
  allDay: boolean;
  days: number[];
  start: string;
  end: string;
  rateKind: 'hourly' | 'percent';
  rate: string;
  tableIds: string[];
  tableTypes: string[];
}

/** The hall's pricing settings as typed (absent members stay as they are). */
export interface HallPricingForm {
  baseHourlyRate?: string;
  roundingMinutes?: number;
  roundingDirection?: 'up' | 'nearest';
  minimumCharge?: string;
  proRataExtensions?: boolean;
  /** Whole minutes; text that is not one is sent as typed for the core to refuse. */
  bookingShowMinutes?: number | string;
  holdMinutes?: number | string;
  noShowGraceMinutes?: number | string;
  prepaidLightOff?: boolean;
  warningMinutes?: number | string;
}

export const floorActions = {
  saveRateRule: (rule: RateRuleForm) => saveForm('floor.saveRateRule', { rule: { ...rule } }),
  deleteRateRule: (ruleId: string) => attempt('floor.deleteRateRule', { ruleId }),
  saveHallPricing: (settings: HallPricingForm) => saveForm('floor.saveHallPricing', { settings: { ...settings } }),
  show: () => run('floor.show'),
  hide: () => run('floor.hide'),
  setActiveTab: (tab: FloorTab) => run('floor.setActiveTab', { tab }),
  openStartSession: (tableId: string) => run('floor.openStartSession', { tableId }),
  openEndSession: (tableId: string) => run('floor.openEndSession', { tableId }),
  openTransferDialog: (tableId: string) => run('floor.openTransferDialog', { tableId }),
  openTableSettings: (tableId: string) => run('floor.openTableSettings', { tableId }),
  openReservationDialog: (tableId?: string, reservationId?: string) =>
    run('floor.openReservationDialog', {
      ...(tableId ? { tableId } : {}),
      ...(reservationId ? { reservationId } : {}),
    }),
  openCreateTable: () => run('floor.openCreateTable'),
  closeDialog: () => run('floor.closeDialog'),
  /** Dialog drafts: the choices the core works the dialog's figures out from. */
  editEndAmount: (amount: string) => run('floor.editEndAmount', { amount }),
  editEndDiscount: (kind: string, discount: string) => run('floor.editEndDiscount', { kind, discount }),
  editReservationDraft: (draft: ReservationDraft) => run('floor.editReservationDraft', { ...draft }),
  startSession: (req: StartRequest) => run('floor.startSession', { ...req }),
  endSession: (req: EndRequest) => run('floor.endSession', { ...req }),
  voidSession: (tableId: string, reason: string) => run('floor.voidSession', { tableId, reason }),
  pauseSession: (tableId: string) => run('floor.pauseSession', { tableId }),
  resumeSession: (tableId: string) => run('floor.resumeSession', { tableId }),
  setPauseLightOff: (off: boolean) => run('floor.setPauseLightOff', { off }),
  setWarningBlink: (on: boolean) => run('floor.setWarningBlink', { on }),
  extendSession: (tableId: string, minutes: number) => run('floor.extendSession', { tableId, minutes }),
  transferSession: (tableId: string, targetTableId: string) => run('floor.transferSession', { tableId, targetTableId }),
  toggleLight: (tableId: string) => run('floor.toggleLight', { tableId }),
  createTable: (name: string, type: string) => run('floor.createTable', { name, type }),
  saveTableSettings: (tableId: string, form: TableSettingsForm) => attempt('floor.saveTableSettings', { tableId, form: { ...form } }),
  deleteTable: (tableId: string) => attempt('floor.deleteTable', { tableId }),
  /** The strict light command of the settings form's test buttons: how it went, in the core's words. */
  testLight: async (driver: string, config: string, on: boolean, table: string): Promise<LightTestResult> =>
    (await bridge().call('light.test', { driver, config, on, table })) as LightTestResult,
  listSerialPorts: async (): Promise<string[]> => {
    const names = await bridge().call<unknown>('light.listSerialPorts');
    return Array.isArray(names) ? names.filter((n): n is string => typeof n === 'string') : [];
  },
  markTableReady: (tableId: string) => run('floor.markTableReady', { tableId }),
  moveTable: (tableId: string, position: number) => run('floor.moveTable', { tableId, position }),
  cancelTableReservation: (tableId: string) => run('floor.cancelTableReservation', { tableId }),
  addTariff: () => run('floor.addTariff'),
  saveTariffEdit: (tariffId: string, f: { name: string; minutes: string; price: string }) =>
    attempt('floor.saveTariffEdit', { tariffId, name: f.name, minutes: f.minutes, price: f.price }),
  revalidate: () => run('floor.revalidate'),
  deleteTariff: (tariffId: string) => run('floor.deleteTariff', { tariffId }),
  /** A play paid twice on two devices: keep both payments, or void one with the operator's reason. */
  keepBothPayments: (sessionId: string) => run('floor.keepBothPayments', { sessionId }),
  voidPayment: (sessionId: string, transactionId: string, reason: string) =>
    run('floor.voidPayment', { sessionId, transactionId, reason }),
  saveReservation: (request: ReservationRequest, id: string | null) =>
    run('floor.saveReservation', id ? { request: { ...request }, id } : { request: { ...request } }),
  confirmReservation: (reservationId: string) =>
    run('floor.updateReservation', { reservationId, patch: { status: 'confirmed' } }),
  arriveReservation: (reservationId: string) => run('floor.arriveReservation', { reservationId }),
  cancelReservation: (reservationId: string) => run('floor.cancelReservation', { reservationId }),
  addToWaitlist: (party: WaitlistDraft) => run('floor.addToWaitlist', { party: { ...party } }),
  leaveWaitlist: (partyId: string) => run('floor.leaveWaitlist', { partyId }),
  seatWaitingParty: (partyId: string, tableId: string) => run('floor.seatWaitingParty', { partyId, tableId }),
  setHistoryFilter: (filter: HistoryFilter) => run('floor.setHistoryFilter', { filter: { ...filter } }),
  showMoreHistory: () => run('floor.showMoreHistory'),
  archiveTable: (tableId: string, archived: boolean) => run('floor.archiveTable', { tableId, archived }),
  setHallDay: (settings: Partial<HallDaySettings>) => attempt('floor.setHallDay', { settings: { ...settings } }),
  setAnalyticsDays: (days: number) => run('floor.setAnalyticsDays', { days }),
  exportCsv: async (filter: HistoryFilter) => {
    try {
      const file = await bridge().call<{ fileName: string; mediaType?: string; text: string }>('floor.exportCsv', { filters: { ...filter } });
      // The desktop window has no downloads: the system's save dialog writes the file.
      const save = desktopSaveFile();
      if (save) {
        const answer = await save(file.fileName, file.text, translate('billiard.history.exportCsv'));
        if (answer.error) throw new Error(answer.error);
        return answer.saved;
      }
      const blob = new Blob([file.text], { type: file.mediaType ?? 'text/csv;charset=utf-8;' });
      const url = URL.createObjectURL(blob);
      const a = document.createElement('a');
      a.href = url;
      a.download = file.fileName;
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 0);
      return true;
    } catch (e) {
      toast.error(e instanceof Error ? e.message : String(e));
      return false;
    }
  },
  notifySessionExpired: (tableId: string) => run('floor.notifySessionExpired', { tableId }),
};
