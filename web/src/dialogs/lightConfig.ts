// The table-settings form's light section: the drivers it offers and the
// fields it holds. The core makes the stored configuration and the preview
// from these fields (floor.editLightDraft, floor.saveTableSettings).

export type { LightDraft } from '../bridge/types';

export const LIGHT_DRIVERS = ['http_relay', 'tuya', 'mqtt', 'modbus_tcp', 'serial_relay'] as const;
export type LightDriver = (typeof LIGHT_DRIVERS)[number];
