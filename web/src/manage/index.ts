import './manage.css';
export { TariffEditor, type TariffEditorProps } from './TariffEditor';
export { newTariff, readTariffFields, presetLabel, DURATION_PRESETS } from './tariffs';
export { ReservationList, listDateLocale, type ReservationListProps } from './ReservationList';
export { HistoryTab, type HistoryTabProps } from './HistoryTab';
export { AnalyticsTab, type AnalyticsTabProps } from './AnalyticsTab';
