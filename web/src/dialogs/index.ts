import './dialogs.css';
export { StartSessionDialog, type StartSessionDialogProps } from './StartSessionDialog';
export { EndSessionDialog, type EndSessionDialogProps } from './EndSessionDialog';
export { CreateTableDialog, EMPTY_TABLE_DRAFT, TABLE_TYPES, type CreateTableDraft } from './CreateTableDialog';
export { TransferDialog, type TransferDialogProps } from './TransferDialog';
export { ReservationDialog, type ReservationDialogProps } from './ReservationDialog';
export { toLocalInput, fromLocalInput } from './reservation';
export { TableSettingsDialog, type TableSettingsDialogProps } from './TableSettingsDialog';
export { BillLines, Receipt } from './Bill';
