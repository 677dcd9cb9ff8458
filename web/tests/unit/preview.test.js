import { describe, expect, it } from 'vitest';
import { PREVIEW_DEFAULT_CONFIG, PREVIEW_INTEGRATIONS, createPreview } from '../../src/lib/preview.js';

const unreachable = () => Promise.reject(new TypeError('Failed to fetch'));
const answering = (body) => () => Promise.resolve({ json: () => Promise.resolve(structuredClone(body)) });
const appStatus = {
  version: 1,
  activeAgent: 'claude-code',
  state: 'working',
  message: 'Claude Code 正在工作',
  config: {
    activeAgent: 'claude-code',
    deviceAnimationConfig: { protocolVersion: 1, animations: { idle: { type: 'solid', lights: { red: 0, yellow: 0, green: 1 } } } },
    serialDevices: { allowList: [], activeDeviceId: null, devices: {} },
  },
};

describe('browser preview emulation', () => {
  it('answers with the preview status when no app answers', async () => {
    const invoke = createPreview({ fetchImpl: unreachable, now: () => 1700000000000 });
    const status = await invoke('get_status');
    expect(status).toEqual({
      activeAgent: 'codex',
      state: 'idle',
      message: 'codex idle',
      updatedAt: '1700000000000',
      serviceUrl: 'http://127.0.0.1:3218',
      serial: { connected: false, path: null, deviceId: null, error: 'browser preview' },
      config: {
        activeAgent: 'codex',
        deviceAnimationConfig: PREVIEW_DEFAULT_CONFIG,
        serialDevices: { allowList: [], activeDeviceId: null, devices: {} },
      },
    });
    expect('version' in status).toBe(false);
  });

  it.each([
    ['a body that is not JSON', () => Promise.resolve({ json: () => Promise.reject(new SyntaxError('bad')) })],
    ['a body without config', answering({ ok: true })],
  ])('falls back on %s', async (_name, fetchImpl) => {
    const status = await createPreview({ fetchImpl })('get_status');
    expect(status.message).toBe('codex idle');
  });

  it('passes the app status through and remembers its animations', async () => {
    const invoke = createPreview({ fetchImpl: answering(appStatus) });
    expect(await invoke('get_status')).toEqual(appStatus);
    const manual = await invoke('set_manual_state', { state: 'error' });
    expect(manual).toMatchObject({ activeAgent: 'codex', state: 'error', message: 'codex error' });
    expect(manual.config.deviceAnimationConfig).toEqual(appStatus.config.deviceAnimationConfig);
  });

  it('keeps a saved config for later statuses until /state is read again', async () => {
    const saved = { protocolVersion: 1, animations: { idle: { type: 'pulse', intervalMs: 700, lights: { red: 1, yellow: 0, green: 0 } } } };
    const invoke = createPreview({ fetchImpl: unreachable });
    const answer = await invoke('save_animation_config', { config: saved });
    expect(answer.config.deviceAnimationConfig).toEqual(saved);
    saved.animations.idle.intervalMs = 9999;
    const later = await invoke('set_active_agent', { agent: 'cursor-ide' });
    expect(later).toMatchObject({ activeAgent: 'cursor-ide', state: 'idle', message: 'cursor-ide idle' });
    expect(later.config.activeAgent).toBe('cursor-ide');
    expect(later.config.deviceAnimationConfig.animations.idle.intervalMs).toBe(700);
    expect((await invoke('reset_animation_config')).config.deviceAnimationConfig.animations.idle.intervalMs).toBe(700);
  });

  it('lists no devices, reports the fixed integrations and refuses unknown commands', async () => {
    const invoke = createPreview({ fetchImpl: unreachable });
    expect(await invoke('list_usb_devices')).toEqual([]);
    expect(await invoke('get_runtime_integrations')).toEqual(PREVIEW_INTEGRATIONS);
    expect(PREVIEW_INTEGRATIONS.map((r) => [r.agent, r.configured, r.status, r.configPath])).toEqual([
      ['claude-code', false, 'needsSetup', '~/.claude/settings.json'],
      ['codex', true, 'configured', '~/.codex/config.toml'],
      ['cursor-ide', false, 'needsSetup', '~/.cursor/hooks.json'],
    ]);
    expect((await invoke('set_active_device_id', { deviceId: 'x' })).message).toBe('codex idle');
    await expect(invoke('save_serial_devices_config', {})).rejects.toBe(
      'Unsupported browser preview command: save_serial_devices_config',
    );
  });
});
