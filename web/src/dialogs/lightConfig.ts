// The table-settings form's light section: the draft that holds every
// driver's fields at once, the stored configuration built from it, and the
// one-line preview of what switching on will send.

export const LIGHT_DRIVERS = ['http_relay', 'tuya', 'mqtt', 'modbus_tcp', 'serial_relay'] as const;
export type LightDriver = (typeof LIGHT_DRIVERS)[number];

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

const TLS_SCHEME = /^(mqtts|ssl|tls):\/\//i;

/** Stored configuration text as a map of texts; anything but a JSON object counts as empty. */
function storedTexts(config: string | null | undefined): Record<string, string> {
  let parsed: unknown = null;
  try {
    parsed = config ? JSON.parse(config) : null;
  } catch {
    parsed = null;
  }
  const out: Record<string, string> = {};
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return out;
  for (const [k, v] of Object.entries(parsed as Record<string, unknown>)) {
    if (v === null || v === undefined) continue;
    out[k] = typeof v === 'string' ? v : typeof v === 'object' ? JSON.stringify(v) : String(v);
  }
  return out;
}

export function draftFromConfig(config: string | null | undefined): LightDraft {
  const s = storedTexts(config);
  const has = (k: string) => k in s;
  const preset = s.preset || 'generic';
  const tlsOn = s.use_tls === 'true';
  const protocol = s.protocol;
  return {
    preset,
    method: s.method || 'GET',
    url: s.url ?? '',
    pin: has('pin') ? s.pin! : preset === 'shelly' ? '0' : '1',
    template: s.template ?? '',
    auth_header: s.auth_header ?? '',
    body: s.body ?? '',
    device_id: s.device_id ?? '',
    access_key: s.access_key ?? '',
    secret_key: s.secret_key ?? '',
    region: s.region ?? 'eu',
    switch_code: s.switch_code ?? 'switch_1',
    broker: s.broker ?? s.host ?? '',
    mqtt_port: has('port') ? s.port! : tlsOn ? '8883' : '1883',
    use_tls: tlsOn || TLS_SCHEME.test(s.broker ?? ''),
    topic: s.topic ?? '',
    username: s.username ?? '',
    password: s.password ?? '',
    payload_on: s.payload_on ?? 'ON',
    payload_off: s.payload_off ?? 'OFF',
    tcp_protocol: protocol === 'raw_ascii' ? 'raw_ascii' : 'modbus_tcp',
    tcp_host: s.host ?? '',
    tcp_port: has('port') ? s.port! : protocol === 'raw_ascii' ? '4196' : '502',
    tcp_unit_id: s.unit_id ?? '1',
    tcp_coil: s.coil ?? '0',
    tcp_command: s.command ?? '',
    serial_protocol: protocol === 'lcus' || protocol === 'ascii' ? protocol : 'modbus_rtu',
    serial_port: s.port_name ?? '',
    serial_baud: s.baud_rate ?? '9600',
    serial_unit_id: s.unit_id ?? '1',
    serial_channel: has('channel') ? s.channel! : protocol === 'modbus_rtu' || protocol === undefined ? '0' : '1',
    serial_command: s.command ?? '',
  };
}

const or = (text: string, fallback: string) => (text.trim() === '' ? fallback : text.trim());

/** The configuration text stored for the chosen driver, or null without one. */
export function configFromDraft(driver: LightDriver | null, d: LightDraft): string | null {
  if (!driver) return null;
  const c: Record<string, string> = {};
  switch (driver) {
    case 'http_relay': {
      c.preset = d.preset;
      c.url = d.url.trim();
      c.pin = or(d.pin, d.preset === 'shelly' ? '0' : '1');
      if (d.preset === 'custom') {
        c.method = d.method;
        c.template = d.template.trim();
        if (d.auth_header.trim()) c.auth_header = d.auth_header.trim();
        if (d.body.trim()) c.body = d.body.trim();
      }
      break;
    }
    case 'tuya':
      c.device_id = d.device_id.trim();
      c.access_key = d.access_key.trim();
      c.secret_key = d.secret_key.trim();
      c.region = d.region;
      c.switch_code = or(d.switch_code, 'switch_1');
      break;
    case 'mqtt':
      c.broker = d.broker.trim();
      c.port = or(d.mqtt_port, d.use_tls ? '8883' : '1883');
      c.use_tls = d.use_tls ? 'true' : 'false';
      c.topic = d.topic.trim();
      if (d.username.trim()) c.username = d.username.trim();
      if (d.password !== '') c.password = d.password;
      c.payload_on = or(d.payload_on, 'ON');
      c.payload_off = or(d.payload_off, 'OFF');
      break;
    case 'modbus_tcp':
      c.protocol = d.tcp_protocol;
      c.host = d.tcp_host.trim();
      c.port = or(d.tcp_port, d.tcp_protocol === 'raw_ascii' ? '4196' : '502');
      c.unit_id = or(d.tcp_unit_id, '1');
      c.coil = or(d.tcp_coil, '0');
      if (d.tcp_protocol === 'raw_ascii') c.command = d.tcp_command.trim();
      break;
    case 'serial_relay':
      c.protocol = d.serial_protocol;
      c.port_name = d.serial_port.trim();
      c.baud_rate = or(d.serial_baud, '9600');
      c.unit_id = or(d.serial_unit_id, '1');
      c.channel = or(d.serial_channel, d.serial_protocol === 'modbus_rtu' ? '0' : '1');
      if (d.serial_protocol === 'ascii') c.command = d.serial_command.trim();
      break;
  }
  return JSON.stringify(c);
}

function fillPreview(text: string, n: string): string {
  return text
    .replaceAll('{pin}', n)
    .replaceAll('{channel}', n)
    .replaceAll('{state}', '1')
    .replaceAll('{on_off}', 'on')
    .replaceAll('{ON_OFF}', 'ON')
    .replaceAll('{bool}', 'true');
}

const isHttp = (s: string) => s.startsWith('http://') || s.startsWith('https://');
const withPort = (host: string, port: string) => (/:\d+$/.test(host) ? host : `${host}:${port}`);

/** What switching on will send, for the operator to check; null when there is nothing to show. */
export function lightPreview(driver: LightDriver | null, d: LightDraft): string | null {
  switch (driver) {
    case 'http_relay': {
      if (d.preset === 'custom') {
        const target = d.template.trim() || d.url.trim();
        if (!isHttp(target)) return null;
        const pin = or(d.pin, '1');
        const method = (d.method || 'GET').toUpperCase();
        const filled = fillPreview(target, pin);
        return method === 'GET' ? filled : `${method} ${filled}`;
      }
      const base = d.url.trim().replace(/\/+$/, '');
      if (!isHttp(base)) return null;
      if (d.preset === 'shelly') return `${base}/relay/${or(d.pin, '0')}?turn=on`;
      if (d.preset === 'tasmota') return `${base}/cm?cmnd=Power${or(d.pin, '1')}%20On`;
      return `${base}/?pin=${or(d.pin, '1')}&state=1`;
    }
    case 'mqtt': {
      const broker = d.broker.trim();
      const topic = d.topic.trim();
      if (!broker || !topic) return null;
      const tls = d.use_tls || TLS_SCHEME.test(broker);
      let host = broker.replace(/^(mqtt|mqtts|ssl|tls|tcp):\/\//i, '').replace(/\/+$/, '');
      if (!host) return null;
      host = withPort(host, or(d.mqtt_port, tls ? '8883' : '1883'));
      return `${tls ? 'mqtts' : 'mqtt'}://${host} → ${topic} = ${or(d.payload_on, 'ON')}`;
    }
    case 'modbus_tcp': {
      const raw = d.tcp_protocol === 'raw_ascii';
      let host = d.tcp_host.trim().replace(/^tcp:\/\//, '').replace(/\/+$/, '');
      if (!host) return null;
      host = withPort(host, or(d.tcp_port, raw ? '4196' : '502'));
      const coil = or(d.tcp_coil, '0');
      if (raw) {
        const cmd = d.tcp_command.trim();
        return cmd ? `tcp://${host} → ${fillPreview(cmd, coil)}` : null;
      }
      return `modbus://${host} [unit ${or(d.tcp_unit_id, '1')}, coil ${coil} → ON]`;
    }
    case 'serial_relay': {
      const port = d.serial_port.trim();
      if (!port) return null;
      const baud = or(d.serial_baud, '9600');
      const channel = or(d.serial_channel, d.serial_protocol === 'modbus_rtu' ? '0' : '1');
      if (d.serial_protocol === 'ascii') {
        const cmd = d.serial_command.trim();
        return cmd ? `${port} @ ${baud} → ${fillPreview(cmd, channel)}` : null;
      }
      if (d.serial_protocol === 'lcus') return `${port} @ ${baud} [LCUS ch ${channel} → ON]`;
      return `${port} @ ${baud} [Modbus RTU unit ${or(d.serial_unit_id, '1')}, coil ${channel} → ON]`;
    }
    default:
      return null;
  }
}
