import { describe, expect, it } from 'vitest';
import { configFromDraft, draftFromConfig, lightPreview, type LightDriver } from './lightConfig';

describe('light settings draft', () => {
  it('opens an unconfigured table with every default, whatever the stored text', () => {
    for (const stored of [null, '', 'not json', '[1,2]', '{}']) {
      const d = draftFromConfig(stored);
      expect([d.preset, d.pin, d.region, d.switch_code, d.mqtt_port, d.tcp_port, d.tcp_unit_id, d.tcp_coil, d.serial_baud, d.serial_channel, d.use_tls]).toEqual(
        ['generic', '1', 'eu', 'switch_1', '1883', '502', '1', '0', '9600', '0', false],
      );
    }
  });

  it('seeds other drivers from shared keys and reads numbers and TLS schemes', () => {
    const d = draftFromConfig(JSON.stringify({ protocol: 'raw_ascii', host: '10.0.0.9', port: 4196, unit_id: null }));
    expect([d.broker, d.mqtt_port, d.tcp_protocol, d.tcp_unit_id, d.serial_channel]).toEqual(['10.0.0.9', '4196', 'raw_ascii', '1', '1']);
    expect(draftFromConfig('{"broker":"SSL://b"}').use_tls).toBe(true);
    expect(draftFromConfig('{"preset":"shelly"}').pin).toBe('0');
  });

  it('stores only the chosen driver, trimmed, with defaults for blanks and the password as typed', () => {
    const d = { ...draftFromConfig(null), preset: 'shelly', pin: ' ', url: ' http://r ', broker: ' b ', topic: ' t ', password: ' p w ', username: '  ' };
    expect(configFromDraft('http_relay', d)).toBe('{"preset":"shelly","url":"http://r","pin":"0"}');
    expect(configFromDraft('http_relay', { ...d, preset: 'generic' })).toBe('{"preset":"generic","url":"http://r","pin":"1"}');
    expect(JSON.parse(configFromDraft('mqtt', d)!)).toEqual({ broker: 'b', port: '1883', use_tls: 'false', topic: 't', password: ' p w ', payload_on: 'ON', payload_off: 'OFF' });
    expect(configFromDraft(null, d)).toBeNull();
    const custom = { ...d, preset: 'custom', method: 'POST', template: ' http://x/{pin} ', auth_header: '', body: ' {} ' };
    expect(JSON.parse(configFromDraft('http_relay', custom)!)).toEqual({ preset: 'custom', url: 'http://r', pin: '1', method: 'POST', template: 'http://x/{pin}', body: '{}' });
  });

  it.each<[string, LightDriver, Record<string, unknown>, string | null]>([
    ['generic relay', 'http_relay', { url: 'http://10.0.0.5/', pin: '3' }, 'http://10.0.0.5/?pin=3&state=1'],
    ['shelly relay', 'http_relay', { url: 'http://s', preset: 'shelly', pin: '' }, 'http://s/relay/0?turn=on'],
    ['tasmota relay', 'http_relay', { url: 'https://t//', preset: 'tasmota', pin: '2' }, 'https://t/cm?cmnd=Power2%20On'],
    ['custom POST', 'http_relay', { preset: 'custom', method: 'post', template: 'http://h/{pin}/{on_off}?v={bool}', pin: '4' }, 'POST http://h/4/on?v=true'],
    ['relay without a scheme', 'http_relay', { url: '10.0.0.5' }, null],
    ['MQTT over a TLS scheme', 'mqtt', { broker: 'mqtts://192.168.1.50:8884', topic: 't' }, 'mqtts://192.168.1.50:8884 → t = ON'],
    ['MQTT plain', 'mqtt', { broker: 'b/', topic: 'x', payload_on: '1' }, 'mqtt://b:1883 → x = 1'],
    ['MQTT without topic', 'mqtt', { broker: 'b' }, null],
    ['Modbus TCP', 'modbus_tcp', { tcp_host: 'tcp://10.1.1.1/', tcp_coil: '3' }, 'modbus://10.1.1.1:502 [unit 1, coil 3 → ON]'],
    ['raw TCP', 'modbus_tcp', { tcp_host: 'h:99', tcp_protocol: 'raw_ascii', tcp_command: 'SET {channel},{state}' }, 'tcp://h:99 → SET 0,1'],
    ['serial Modbus RTU', 'serial_relay', { serial_port: '/dev/ttyUSB0' }, '/dev/ttyUSB0 @ 9600 [Modbus RTU unit 1, coil 0 → ON]'],
    ['serial LCUS', 'serial_relay', { serial_port: 'COM3', serial_protocol: 'lcus', serial_channel: '' }, 'COM3 @ 9600 [LCUS ch 1 → ON]'],
    ['serial ASCII without command', 'serial_relay', { serial_port: 'COM3', serial_protocol: 'ascii' }, null],
    ['Tuya', 'tuya', { device_id: 'd' }, null],
  ])('previews %s', (_name, driver, fields, want) => {
    expect(lightPreview(driver, { ...draftFromConfig(null), ...fields })).toBe(want);
  });
});
