// Plays the app behind window.__PELLORA_BRIDGE__ (docs/bridge.md) for the browser tests.
// Injected before any page script; a test may set window.__FAKE_SETUP__ in an earlier init script.
(() => {
  const setup = window.__FAKE_SETUP__ ?? {};
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const DISPLAY = { 'claude-code': 'Claude Code', codex: 'Codex', 'cursor-ide': 'Cursor IDE' };
  const LABELS = {
    idle: '空闲',
    working: '正在工作',
    waiting: '正在等待',
    completed: '已完成最新回复',
    error: '报告错误',
    offline: '离线',
  };
  const lights = (red, yellow, green) => ({ red, yellow, green });
  const defaultAnimations = () => ({
    protocolVersion: 1,
    animations: {
      idle: { type: 'cycle', intervalMs: 500, frames: [lights(1, 0, 0), lights(0, 1, 0), lights(0, 0, 1)] },
      working: { type: 'pulse', intervalMs: 1200, lights: lights(1, 0, 0) },
      waiting: { type: 'solid', lights: lights(0, 1, 0) },
      completed: { type: 'solid', lights: lights(0, 0, 1) },
      error: { type: 'solid', lights: lights(1, 0, 0) },
      offline: { type: 'solid', lights: lights(0, 1, 0) },
    },
  });
  // The report messages that say whether the forwarder was found, in the app's words and the preview's.
  const FOUND = ['已在配置中找到 Hook 命令', 'Hook command found in config'];
  const NOT_FOUND = ['配置中未找到 Hook 命令', '未找到配置文件', 'Hook command not found in config'];
  const report = (agent, configured, configPath) => ({
    agent,
    configured,
    status: configured ? 'configured' : 'needsSetup',
    configPath,
    hookPath: setup.hookPath ?? '/Applications/Pellora Light.app/Contents/Resources/hooks/pellora-hook',
    message: configured ? '已在配置中找到 Hook 命令' : '配置中未找到 Hook 命令',
  });

  const activeAgent = setup.activeAgent ?? 'codex';
  const app = {
    state: 'idle',
    message: `${DISPLAY[activeAgent]} ${LABELS.idle}`,
    serial: setup.serial ?? {
      connected: false,
      path: null,
      deviceId: null,
      boardType: null,
      firmwareVersion: null,
      error: 'no device',
    },
    config: {
      activeAgent,
      deviceAnimationConfig: defaultAnimations(),
      serialDevices: { allowList: [], activeDeviceId: setup.activeDeviceId ?? null, devices: {} },
    },
    devices: setup.devices ?? [],
    integrations: setup.integrations ?? [
      report('claude-code', true, '~/.claude/settings.json'),
      report('codex', true, '~/.codex/config.toml'),
      report('cursor-ide', false, '~/.cursor/hooks.json'),
    ],
    update: setup.update ?? null,
    download: setup.download ?? { contentLength: 2000000, chunks: [500000, 500000, 500000, 500000], delayMs: 200 },
    writeError: null,
    checkError: setup.checkError ?? null,
    // Without it a restart never returns, as a successful one would not.
    restartError: setup.restartError ?? null,
  };

  const calls = [];
  // Each answered call, in the order the answers went out: { cmd, ok }.
  const settled = [];
  const holds = new Set(setup.hold ?? []);
  const held = [];
  const listeners = new Map();
  let nextId = 1;

  function status() {
    return clone({
      version: 1,
      activeAgent: app.config.activeAgent,
      state: app.state,
      message: app.message,
      updatedAt: new Date().toISOString().replace('Z', '+00:00'),
      serviceUrl: 'http://127.0.0.1:3218',
      serial: app.serial,
      config: app.config,
    });
  }

  function emit(payload = status()) {
    for (const handler of listeners.get('status') ?? []) handler({ event: 'status', id: nextId++, payload });
  }

  // A configuration change in the app: stored, announced, answered (or refused when writes fail).
  function changed() {
    if (app.writeError) throw app.writeError;
    const s = status();
    emit(s);
    return s;
  }

  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  const commands = {
    get_status: () => status(),
    get_runtime_integrations: () => {
      // A test that edits a report keeps its fields telling one story, as the app's reports do.
      for (const r of app.integrations) {
        const found = FOUND.includes(r.message) || (NOT_FOUND.includes(r.message) ? false : null);
        const agree =
          r.status === 'unknown'
            ? !r.configured
            : r.configured === (r.status === 'configured') && (found === null || found === r.configured);
        if (!agree) throw `fake report for ${r.agent} disagrees with itself: ${JSON.stringify(r)}`;
      }
      return clone(app.integrations);
    },
    list_usb_devices: () => clone(app.devices),
    set_active_agent: ({ agent }) => {
      if (!DISPLAY[agent]) throw `invalid args \`agent\` for command \`set_active_agent\`: unknown variant \`${agent}\``;
      app.config.activeAgent = agent;
      app.state = 'idle';
      app.message = `${DISPLAY[agent]} ${LABELS.idle}`;
      return changed();
    },
    set_manual_state: ({ state }) => {
      app.state = state;
      app.message = `${DISPLAY[app.config.activeAgent]} ${LABELS[state]}`;
      const s = status();
      emit(s);
      return s;
    },
    save_animation_config: ({ config }) => {
      if (app.writeError) throw app.writeError;
      for (const a of Object.values(config.animations)) {
        if (a.type !== 'solid' && (a.intervalMs < 100 || a.intervalMs > 60000)) {
          throw 'interval must be between 100 and 60000 ms';
        }
      }
      app.config.deviceAnimationConfig = clone(config);
      return changed();
    },
    reset_animation_config: () => {
      app.config.deviceAnimationConfig = defaultAnimations();
      return changed();
    },
    set_active_device_id: ({ deviceId }) => {
      app.config.serialDevices.activeDeviceId = deviceId;
      return changed();
    },
    'plugin:event|unlisten': () => null,
    'plugin:updater|check': () => {
      if (app.checkError) throw app.checkError;
      return clone(app.update);
    },
    'plugin:updater|download_and_install': async ({ onEvent }) => {
      const { contentLength, chunks, delayMs, error } = app.download;
      onEvent.onmessage({ event: 'Started', data: { contentLength } });
      for (const chunkLength of chunks) {
        await sleep(delayMs);
        onEvent.onmessage({ event: 'Progress', data: { chunkLength } });
      }
      await sleep(delayMs);
      if (error) throw error;
      onEvent.onmessage({ event: 'Finished' });
      await sleep(delayMs);
      return null;
    },
    'plugin:process|restart': () => {
      if (app.restartError) throw app.restartError;
      return new Promise(() => {});
    },
  };

  class Channel {
    constructor() {
      this.id = nextId++;
      this.onmessage = () => {};
    }
    toJSON() {
      return `__CHANNEL__:${this.id}`;
    }
  }

  function run(cmd, args) {
    const body = commands[cmd];
    if (!body) return Promise.reject(`Command ${cmd} not found`);
    return new Promise((resolve, reject) => {
      setTimeout(async () => {
        try {
          const result = await body(args);
          settled.push({ cmd, ok: true });
          resolve(result);
        } catch (e) {
          settled.push({ cmd, ok: false });
          reject(e);
        }
      }, 0);
    });
  }

  function invoke(cmd, args = {}) {
    calls.push({ cmd, args: clone(args) });
    if (holds.has(cmd)) {
      return new Promise((resolve, reject) => held.push({ cmd, args, resolve, reject }));
    }
    return run(cmd, args);
  }

  window.__PELLORA_BRIDGE__ = {
    invoke,
    listen(event, handler) {
      calls.push({ cmd: 'plugin:event|listen', args: { event, target: { kind: 'Any' } } });
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(handler);
      return Promise.resolve(async () => {
        listeners.set(event, (listeners.get(event) ?? []).filter((h) => h !== handler));
        await invoke('plugin:event|unlisten', { event, eventId: 1 });
      });
    },
    transformCallback: () => nextId++,
    Channel,
  };

  window.__fake = {
    app,
    calls,
    settled,
    status,
    emit,
    count: (cmd) => calls.filter((c) => c.cmd === cmd).length,
    listening: () => (listeners.get('status') ?? []).length > 0,
    hold: (cmd) => holds.add(cmd),
    // Answers the oldest held call of `cmd` as the app would at this moment.
    release(cmd) {
      holds.delete(cmd);
      const at = held.findIndex((h) => h.cmd === cmd);
      const [call] = held.splice(at, 1);
      run(call.cmd, call.args).then(call.resolve, call.reject);
    },
    // The serial bridge reports a new link state.
    setSerial(serial) {
      app.serial = { connected: false, path: null, deviceId: null, boardType: null, firmwareVersion: null, error: null, ...serial };
      emit();
    },
  };
})();
