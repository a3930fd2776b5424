import './manage.css';
export { TariffEditor, type TariffEditorProps } from './TariffEditor';
export { presetLabel, DURATION_PRESETS, type TariffFields } from './tariffs';
export { ReservationList, listDateLocale, type ReservationListProps } from './ReservationList';
export { HistoryTab, type HistoryTabProps } from './HistoryTab';
export { AnalyticsTab, type AnalyticsTabProps } from './AnalyticsTab';
export { HallDaySettingsForm, type HallDaySettingsProps } from './HallDaySettings';
export { ArchivedTables, type ArchivedTablesProps } from './ArchivedTables';
