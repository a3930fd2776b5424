import { useEffect, useRef, useState } from 'preact/hooks';
import { Plug, Power, PowerOff, RefreshCw, Trash2 } from 'lucide-preact';
import { bridge, floorStore, useStore } from '../bridge';
import type { BilliardTable, LightDefaults, LightTestResult, TableSettingsDialogView, TableSettingsForm } from '../bridge/types';
import { Button, Modal, Select, TextField } from '../controls';
import { useT, type Translator } from '../i18n';
import { TABLE_TYPES } from './CreateTableDialog';
import { LIGHT_DRIVERS, type LightDraft, type LightDriver } from './lightConfig';

/** What the core makes of the light fields: the text a save stores, the preview, the fields as the core keeps them
 * (a changed choice brings its defaults along) and what a blank field stands for. */
export interface LightMade {
  lightConfig: string | null;
  preview: string | null;
  draft?: LightDraft | null;
  defaults?: LightDefaults | null;
}

export interface TableSettingsDialogProps {
  open: boolean;
  table: BilliardTable | null;
  loading: boolean;
  deleting: boolean;
  /** Relay control works only where the core can reach the hardware (the desktop program). */
  lightAvailable: boolean;
  onClose(): void;
  /** Resolves with the core's refusal (shown in the form), or null once saved. */
  onSave(tableId: string, form: TableSettingsForm): Promise<string | null> | void;
  onDelete(tableId: string): Promise<string | null> | void;
  /** The strict light command: resolves with how it went in the core's words, rejects when it could not be sent. */
  testLight(driver: LightDriver, config: string, on: boolean, table: string): Promise<LightTestResult>;
  listSerialPorts(): Promise<string[]>;
  /** The core's light section of this dialog; the floor snapshot's when not given. */
  lightForm?: TableSettingsDialogView | null;
  /** Sends the light fields as edited; resolves with what the core makes of them. */
  editLightDraft?(driver: LightDriver | null, draft: LightDraft): Promise<LightMade>;
}

const DRIVER_KEYS: Record<LightDriver, string> = {
  http_relay: 'billiard.lightDriver.httpRelay',
  tuya: 'billiard.lightDriver.tuya',
  mqtt: 'billiard.lightDriver.mqtt',
  modbus_tcp: 'billiard.lightDriver.modbusTcp',
  serial_relay: 'billiard.lightDriver.serialRelay',
};
const NONE = '';

type Test = { running: 'on' | 'off' | null; result: { tone: 'success' | 'warning' | 'error'; text: string; details?: string } | null };

function asDriver(code: string | null | undefined): LightDriver | null {
  return (LIGHT_DRIVERS as readonly string[]).includes(code ?? '') ? (code as LightDriver) : null;
}

const sendLightDraft = async (driver: LightDriver | null, draft: LightDraft): Promise<LightMade> => {
  const made = (await bridge().call('floor.editLightDraft', { driver, draft })) as Partial<LightMade> | null;
  return { lightConfig: made?.lightConfig ?? null, preview: made?.preview ?? null, draft: made?.draft ?? null, defaults: made?.defaults ?? null };
};

export function TableSettingsDialog(props: TableSettingsDialogProps) {
  const { open, table, loading, deleting, lightAvailable, onClose, onSave, onDelete, testLight, listSerialPorts } = props;
  const editLightDraft = props.editLightDraft ?? sendLightDraft;
  const floor = useStore(floorStore);
  const lightForm = props.lightForm !== undefined ? props.lightForm : (floor?.tableSettingsDialog ?? null);
  const t = useT();
  const [name, setName] = useState('');
  const [type, setType] = useState('standard');
  const [sortOrder, setSortOrder] = useState('0');
  const [capacity, setCapacity] = useState('');
  const [maintenance, setMaintenance] = useState(false);
  const [driver, setDriver] = useState<LightDriver | null>(null);
  // The light fields as typed; seeded from the core's draft once per opening.
  const [draft, setDraft] = useState<LightDraft | null>(null);
  // What blank fields stand for under the current choices, as the core last said.
  const [defaults, setDefaults] = useState<LightDefaults | null>(null);
  const [test, setTest] = useState<Test>({ running: null, result: null });
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [ports, setPorts] = useState<string[]>([]);
  const [scanning, setScanning] = useState(false);
  // The core's last refusal of a save or delete, shown beside what it is about.
  const [refusal, setRefusal] = useState<string | null>(null);
  // A light source chosen before the core's reading of the stored configuration arrived: applied to
  // that reading once it is there, not dropped.
  const early = useRef<LightDriver | null | undefined>(undefined);

  useEffect(() => {
    if (!open || !table) return;
    setName(table.name);
    setType(table.type);
    setSortOrder(String(table.sortOrder ?? 0));
    setCapacity(table.capacity != null ? String(table.capacity) : '');
    setMaintenance(table.status === 'maintenance');
    setDraft(null);
    setDefaults(null);
    setTest({ running: null, result: null });
    setConfirmDelete(false);
    setPorts([]);
    setRefusal(null);
    early.current = undefined;
    // Opening resets the form from the table as it is then.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, table?.id]);

  // The light section opens with the core's reading of the stored configuration.
  const seed = open && table && draft === null && lightForm ? lightForm : null;
  useEffect(() => {
    if (!seed) return;
    const chosen = early.current;
    early.current = undefined;
    if (chosen !== undefined) return change(chosen, seed.draft);
    setDriver(asDriver(seed.lightDriver));
    setDraft(seed.draft);
  }, [seed]);

  const change = (nextDriver: LightDriver | null, next: LightDraft) => {
    setDriver(nextDriver);
    setDraft(next);
    editLightDraft(nextDriver, next)
      .then((made) => {
        if (made.defaults) setDefaults(made.defaults);
        // The fields the core moved (a changed choice's defaults) replace what was sent; typing since stays.
        const kept = made.draft;
        if (!kept) return;
        const moved = (Object.keys(kept) as (keyof LightDraft)[]).filter((k) => kept[k] !== next[k]);
        if (moved.length > 0) setDraft((d) => d && { ...d, ...Object.fromEntries(moved.map((k) => [k, kept[k]])) });
      })
      .catch(() => {});
  };

  const scan = async () => {
    setScanning(true);
    let found: string[] = [];
    try {
      found = await listSerialPorts();
    } catch {
      found = [];
    }
    setScanning(false);
    setPorts(found);
    setDraft((d) => {
      if (!d || d.serial_port.trim() !== '' || found.length === 0) return d;
      const next = { ...d, serial_port: found[0]! };
      editLightDraft(driver, next).catch(() => {});
      return next;
    });
  };

  useEffect(() => {
    if (open && driver === 'serial_relay' && lightAvailable) void scan();
    // Scans when the serial form appears.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, driver, lightAvailable]);

  if (!open || !table) return null;

  const playing = table.status === 'playing';
  const set = (patch: Partial<LightDraft>) => draft && change(driver, { ...draft, ...patch });
  const preview = draft ? (lightForm?.preview ?? null) : null;

  // Test sends what a save of these fields would store, as the core makes it.
  const runTest = async (on: boolean) => {
    if (!driver || !draft) return;
    setTest({ running: on ? 'on' : 'off', result: null });
    try {
      const made = await editLightDraft(driver, draft);
      const r = await testLight(driver, made.lightConfig ?? '{}', on, table.name);
      setTest({ running: null, result: { tone: !r.ok ? 'error' : r.confirmed ? 'success' : 'warning', text: r.text, details: r.details } });
    } catch (e) {
      setTest({ running: null, result: { tone: 'error', text: t('billiard.tableSettings.testError', { error: e instanceof Error ? e.message : String(e) }) } });
    }
  };

  // The form as filled in: the core decides the name, status, order and stored light configuration it makes of it.
  const save = async () => {
    if (!draft) return;
    setRefusal(null);
    const refused = await onSave(table.id, { name, type, maintenance, sortOrder, capacity, lightDriver: driver, lightDraft: draft });
    if (typeof refused === 'string') setRefusal(refused);
  };
  const remove = async () => {
    setRefusal(null);
    const refused = await onDelete(table.id);
    if (typeof refused === 'string') {
      setRefusal(refused);
      setConfirmDelete(false);
    }
  };
  // The core words its refusals in the page's language: each goes beside its field, any other under the form.
  const nameError = refusal !== null && refusal === t('billiard.error.tableName') ? refusal : undefined;
  const sortError = refusal !== null && refusal === t('billiard.error.sortOrder') ? refusal : undefined;
  const capacityError = refusal !== null && refusal === t('billiard.error.capacity') ? refusal : undefined;
  const pinError = refusal !== null && refusal === t('billiard.error.relayPin') ? refusal : undefined;
  const formError = refusal !== null && !nameError && !sortError && !pinError ? refusal : null;

  return (
    <Modal open onClose={onClose} width={512} bordered title={t('billiard.tableSettings.title', { name: table.name })}>
      <section class="kv-dlg__section">
        <div class="kv-dlg__caption">{t('billiard.tableSettings.basic')}</div>
        <TextField id="ts-name" label={t('billiard.createTable.nameLabel')} value={name} onValue={setName} error={nameError} />
        <Select id="ts-type" label={t('billiard.createTable.typeLabel')} value={type} onValue={setType} options={TABLE_TYPES.map((x) => ({ value: x, label: t(`billiard.tableType.${x}`) }))} />
        <TextField id="ts-sort" type="number" label={t('billiard.tableSettings.sortOrder')} value={sortOrder} onValue={setSortOrder} error={sortError} />
        <TextField id="ts-capacity" type="number" label={t('billiard.tableSettings.capacity')} value={capacity} onValue={setCapacity} error={capacityError} />
        <label class="kv-check">
          <input type="checkbox" checked={maintenance} disabled={playing} onChange={(e) => setMaintenance(e.currentTarget.checked)} />
          {t('billiard.tableSettings.maintenance')}
        </label>
      </section>
      <section class="kv-dlg__section">
        <div class="kv-dlg__caption">{t('billiard.tableSettings.lightControl')}</div>
        <Select
          id="ts-source"
          label={t('billiard.tableSettings.lightSource')}
          value={driver ?? NONE}
          onValue={(v) => {
            if (draft) change(asDriver(v), draft);
            else {
              early.current = asDriver(v);
              setDriver(asDriver(v));
            }
            setTest({ running: null, result: null });
          }}
          options={[{ value: NONE, label: t('billiard.lightDriver.none') }, ...LIGHT_DRIVERS.map((x) => ({ value: x, label: t(DRIVER_KEYS[x]) }))]}
        />
        {driver && !lightAvailable && <div class="kv-dlg__notice kv-dlg__notice--warning">{t('billiard.tableSettings.desktopOnly')}</div>}
        {driver && draft && <DriverForm driver={driver} d={draft} defaults={defaults} set={set} t={t} ports={ports} scanning={scanning} onScan={lightAvailable ? scan : null} pinError={pinError} />}
        {preview && (
          <div class="kv-preview">
            <Plug size={14} aria-hidden="true" />
            <span>{preview}</span>
          </div>
        )}
      </section>
      {/* Test and Save stay in sight while the fields scroll. */}
      <div class="kv-dlg__dock">
        {driver && (
          <div class="kv-dlg__pair">
            <Button variant="secondary" leftIcon={<Power size={14} />} disabled={!lightAvailable || (test.running !== null && test.running !== 'on')} loading={test.running === 'on'} onClick={() => runTest(true)}>
              {t('billiard.tableSettings.testOn')}
            </Button>
            <Button variant="ghost" leftIcon={<PowerOff size={14} />} disabled={!lightAvailable || (test.running !== null && test.running !== 'off')} loading={test.running === 'off'} onClick={() => runTest(false)}>
              {t('billiard.tableSettings.testOff')}
            </Button>
          </div>
        )}
        {test.result && (
          <div class={`kv-dlg__notice kv-dlg__notice--${test.result.tone}`} data-testid="light-test-result" role="status">
            {test.result.text}
            {test.result.details && (
              <details class="kv-details">
                <summary>{t('billiard.toast.details')}</summary>
                <span>{test.result.details}</span>
              </details>
            )}
          </div>
        )}
        {formError && (
          <div class="kv-dlg__notice kv-dlg__notice--error" role="alert" data-testid="table-settings-refusal">
            {formError}
          </div>
        )}
        <div class="kv-dlg__footer">
          <div>
            {!playing &&
              (confirmDelete ? (
                <Button size="sm" variant="danger" loading={deleting} onClick={() => void remove()}>
                  {t('billiard.tableSettings.deleteConfirm')}
                </Button>
              ) : (
                <Button size="sm" variant="ghost" class="kv-dlg__delete" leftIcon={<Trash2 size={14} />} onClick={() => setConfirmDelete(true)}>
                  {t('billiard.tableSettings.delete')}
                </Button>
              ))}
          </div>
          <div class="kv-dlg__footer-buttons">
            <Button variant="ghost" onClick={onClose}>
              {t('action.cancel')}
            </Button>
            <Button loading={loading} onClick={() => void save()} data-testid="table-settings-save">
              {t('action.save')}
            </Button>
          </div>
        </div>
      </div>
    </Modal>
  );
}

interface FormProps {
  driver: LightDriver;
  d: LightDraft;
  /** What blank fields stand for, as the core publishes them (null before its first answer). */
  defaults: LightDefaults | null;
  set(patch: Partial<LightDraft>): void;
  t: Translator;
  ports: string[];
  scanning: boolean;
  onScan: (() => void) | null;
  /** The core's refusal of the relay pin, shown under it. */
  pinError?: string;
}

function DriverForm({ driver, d, defaults, set, t, ports, scanning, onScan, pinError }: FormProps) {
  switch (driver) {
    case 'http_relay': {
      const custom = d.preset === 'custom';
      return (
        <div class="kv-dlg__fields">
          <Select
            id="ts-preset"
            label={t('billiard.tableSettings.relayPreset')}
            value={d.preset}
            onValue={(v) => set({ preset: v })}
            options={['generic', 'shelly', 'tasmota', 'custom'].map((p) => ({ value: p, label: t(`billiard.tableSettings.preset${p[0]!.toUpperCase()}${p.slice(1)}`) }))}
          />
          {custom ? (
            <>
              <div class="kv-row-1-2">
                <Select id="ts-method" label={t('billiard.tableSettings.httpMethod')} value={d.method} onValue={(v) => set({ method: v })} options={['GET', 'POST', 'PUT'].map((m) => ({ value: m, label: m }))} />
                <TextField id="ts-template" label={t('billiard.tableSettings.urlTemplate')} placeholder="http://192.168.1.100/api/switch/turn_{on_off}" value={d.template} onValue={(v) => set({ template: v })} />
              </div>
              <TextField id="ts-auth" type="password" label={t('billiard.tableSettings.authHeader')} placeholder="Bearer eyJhbGciOi…" value={d.auth_header} onValue={(v) => set({ auth_header: v })} autoComplete="off" />
              {d.method !== 'GET' && (
                <TextField id="ts-body" label={t('billiard.tableSettings.bodyTemplate')} placeholder={'{"entity_id":"switch.table_{pin}","on":{bool}}'} value={d.body} onValue={(v) => set({ body: v })} />
              )}
            </>
          ) : (
            <TextField id="ts-url" label={t('billiard.tableSettings.relayUrl')} placeholder="http://192.168.1.100" value={d.url} onValue={(v) => set({ url: v })} />
          )}
          <TextField id="ts-pin" type="number" label={t('billiard.tableSettings.pinNumber')} placeholder={defaults?.pin} value={d.pin} onValue={(v) => set({ pin: v })} error={pinError} />
        </div>
      );
    }
    case 'tuya':
      return (
        <div class="kv-dlg__fields">
          <TextField id="ts-device" label="Device ID" value={d.device_id} onValue={(v) => set({ device_id: v })} />
          <TextField id="ts-access" label="Access Key" value={d.access_key} onValue={(v) => set({ access_key: v })} autoComplete="off" />
          <TextField id="ts-secret" type="password" label="Secret Key" value={d.secret_key} onValue={(v) => set({ secret_key: v })} autoComplete="off" />
          <Select id="ts-region" label={t('billiard.tableSettings.region')} value={d.region} onValue={(v) => set({ region: v })} options={['eu', 'us', 'cn', 'in'].map((r) => ({ value: r, label: r.toUpperCase() }))} />
          <TextField id="ts-switch" label={t('billiard.tableSettings.switchCode')} placeholder="switch_1" value={d.switch_code} onValue={(v) => set({ switch_code: v })} />
        </div>
      );
    case 'mqtt':
      return (
        <div class="kv-dlg__fields">
          <div class="kv-row-2-1">
            <TextField id="ts-broker" label={t('billiard.tableSettings.mqttBroker')} placeholder="192.168.1.50" value={d.broker} onValue={(v) => set({ broker: v })} />
            <TextField id="ts-mqtt-port" type="number" label={t('billiard.tableSettings.mqttPort')} placeholder={defaults?.mqtt_port} value={d.mqtt_port} onValue={(v) => set({ mqtt_port: v })} />
          </div>
          <label class="kv-check">
            <input
              type="checkbox"
              checked={d.use_tls}
              onChange={(e) => {
                set({ use_tls: e.currentTarget.checked });
              }}
            />
            {t('billiard.tableSettings.mqttUseTls')}
          </label>
          <TextField id="ts-topic" label={t('billiard.tableSettings.mqttTopic')} placeholder="cmnd/table1/POWER" value={d.topic} onValue={(v) => set({ topic: v })} />
          <div class="kv-dlg__pair">
            <TextField id="ts-user" label={t('billiard.tableSettings.mqttUsername')} value={d.username} onValue={(v) => set({ username: v })} autoComplete="off" />
            <TextField id="ts-pass" type="password" label={t('billiard.tableSettings.mqttPassword')} value={d.password} onValue={(v) => set({ password: v })} autoComplete="new-password" />
          </div>
          <div class="kv-dlg__pair">
            <TextField id="ts-on" label={t('billiard.tableSettings.mqttPayloadOn')} placeholder="ON" value={d.payload_on} onValue={(v) => set({ payload_on: v })} />
            <TextField id="ts-off" label={t('billiard.tableSettings.mqttPayloadOff')} placeholder="OFF" value={d.payload_off} onValue={(v) => set({ payload_off: v })} />
          </div>
        </div>
      );
    case 'modbus_tcp': {
      const raw = d.tcp_protocol === 'raw_ascii';
      return (
        <div class="kv-dlg__fields">
          <Select
            id="ts-tcp-protocol"
            label={t('billiard.tableSettings.protocol')}
            value={d.tcp_protocol}
            onValue={(v) => set({ tcp_protocol: v })}
            options={[
              { value: 'modbus_tcp', label: 'Modbus TCP (FC 05)' },
              { value: 'raw_ascii', label: t('billiard.tableSettings.protocolRawTcp') },
            ]}
          />
          <div class="kv-row-2-1">
            <TextField id="ts-tcp-host" label={t('billiard.tableSettings.tcpHost')} placeholder="192.168.1.200" value={d.tcp_host} onValue={(v) => set({ tcp_host: v })} />
            <TextField id="ts-tcp-port" type="number" label={t('billiard.tableSettings.mqttPort')} placeholder={defaults?.tcp_port} value={d.tcp_port} onValue={(v) => set({ tcp_port: v })} />
          </div>
          <div class="kv-dlg__pair">
            {!raw && <TextField id="ts-unit" type="number" label={t('billiard.tableSettings.unitId')} value={d.tcp_unit_id} onValue={(v) => set({ tcp_unit_id: v })} />}
            <TextField id="ts-coil" type="number" label={t('billiard.tableSettings.coilChannel')} value={d.tcp_coil} onValue={(v) => set({ tcp_coil: v })} />
          </div>
          {raw && <TextField id="ts-tcp-command" label={t('billiard.tableSettings.commandTemplate')} placeholder="RELAY-SET-255,{channel},{state}" value={d.tcp_command} onValue={(v) => set({ tcp_command: v })} />}
        </div>
      );
    }
    case 'serial_relay': {
      const current = d.serial_port;
      const choices = ports.length > 0 ? [...ports, ...(current && !ports.includes(current) ? [current] : [])] : [];
      return (
        <div class="kv-dlg__fields">
          <Select
            id="ts-serial-protocol"
            label={t('billiard.tableSettings.protocol')}
            value={d.serial_protocol}
            onValue={(v) => set({ serial_protocol: v })}
            options={[
              { value: 'modbus_rtu', label: 'Modbus RTU (RS-485)' },
              { value: 'lcus', label: 'LCUS / CH340 USB Relay' },
              { value: 'ascii', label: t('billiard.tableSettings.protocolSerialAscii') },
            ]}
          />
          <div class="kv-row-port">
            {choices.length > 0 ? (
              <Select id="ts-port" label={t('billiard.tableSettings.serialPort')} value={current} onValue={(v) => set({ serial_port: v })} options={choices.map((p) => ({ value: p, label: p }))} />
            ) : (
              <TextField id="ts-port" label={t('billiard.tableSettings.serialPort')} placeholder="COM3 / /dev/cu.usbserial" value={current} onValue={(v) => set({ serial_port: v })} />
            )}
            {onScan && (
              <Button variant="ghost" leftIcon={<RefreshCw size={14} />} loading={scanning} onClick={onScan}>
                {t('billiard.tableSettings.scanPorts')}
              </Button>
            )}
          </div>
          <div class="kv-row-3">
            <Select id="ts-baud" label={t('billiard.tableSettings.baudRate')} value={d.serial_baud} onValue={(v) => set({ serial_baud: v })} options={['9600', '19200', '38400', '57600', '115200'].map((b) => ({ value: b, label: b }))} />
            {d.serial_protocol === 'modbus_rtu' && <TextField id="ts-serial-unit" type="number" label={t('billiard.tableSettings.unitId')} value={d.serial_unit_id} onValue={(v) => set({ serial_unit_id: v })} />}
            <TextField id="ts-channel" type="number" label={t('billiard.tableSettings.coilChannel')} placeholder={defaults?.serial_channel} value={d.serial_channel} onValue={(v) => set({ serial_channel: v })} />
          </div>
          {d.serial_protocol === 'ascii' && (
            <TextField id="ts-serial-command" label={t('billiard.tableSettings.commandTemplate')} placeholder={'AT+CH{channel}={state}\\r\\n'} value={d.serial_command} onValue={(v) => set({ serial_command: v })} />
          )}
        </div>
      );
    }
  }
}
