import { activateLocale, setDictionary } from '../i18n';

// The English texts the component tests read, as the reference dictionary has them.
export const english: Record<string, string> = {
  'action.cancel': 'Cancel',
  'action.add': 'Add',
  'action.save': 'Save',
  'billiard.utils.min': '{count} min',
  'billiard.utils.hour': '{count} h',
  'billiard.utils.hourMin': '{h} h {m} m',
  'billiard.timer.expired': 'time is up',
  'billiard.timer.remaining': 'remaining',
  'billiard.timer.unlimited': '∞ unlimited',
  'billiard.sessionStart.title': 'Start Game — {tableName}',
  'billiard.sessionStart.selectDuration': 'Select game duration',
  'billiard.sessionStart.unlimited': '∞ Unlimited',
  'billiard.sessionStart.manualEnd': 'Manual end',
  'billiard.sessionStart.noteLabel': 'Note (optional)',
  'billiard.sessionStart.notePlaceholder': 'Customer name...',
  'billiard.sessionStart.startBtn': '▶ Start',
  'billiard.sessionStart.tariffForCalc': 'Tariff for price calculation',
  'billiard.sessionStart.noTariff': 'No tariff',
  'billiard.sessionStart.manualPrice': 'Enter manually on close',
  'billiard.sessionEnd.title': 'End Session — {tableName}',
  'billiard.sessionEnd.duration': 'Duration',
  'billiard.sessionEnd.amountLabel': 'Amount (₸)',
  'billiard.sessionEnd.paymentMethodLabel': 'Payment Method',
  'billiard.sessionEnd.noteLabel': 'Note (optional)',
  'billiard.sessionEnd.acceptPayment': '✓ Accept Payment',
  'billiard.sessionEnd.tariffHint': 'Tariff {duration} = {price} → proportional calculation',
  'billiard.payMethod.cash': 'Cash',
  'billiard.payMethod.card': 'Card',
  'billiard.payMethod.account': 'Account',
  'billiard.createTable.title': 'New Table',
  'billiard.createTable.nameLabel': 'Name',
  'billiard.createTable.typeLabel': 'Table Type',
  'billiard.tableSettings.title': '{name} — settings',
  'billiard.tableSettings.delete': 'Delete table',
  'billiard.tableSettings.deleteConfirm': 'Confirm delete',
  'billiard.tableSettings.testOn': 'Test ON',
  'billiard.tableSettings.testSuccess': 'Connection successful — light is on',
  'billiard.tableSettings.testError': 'Error: {error}',
  'billiard.tableSettings.desktopOnly': 'Physical relay control is only available in the desktop app.',
  'billiard.res.newTitle': 'New reservation',
  'billiard.res.editTitle': 'Edit reservation',
  'billiard.res.invalidRange': 'End time must be after start time',
  'billiard.res.overlapWarning': 'This table already has an overlapping booking ({client})',
};

export async function useEnglish(): Promise<void> {
  setDictionary('en', english);
  await activateLocale('en');
}
