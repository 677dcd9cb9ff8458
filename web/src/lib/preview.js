import { MAC_RESOURCE_ROOT } from './prompts.js';

const STATE_URL = 'http://127.0.0.1:3218/state';
const lights = (red, yellow, green) => ({ red, yellow, green });

export const PREVIEW_DEFAULT_CONFIG = {
  protocolVersion: 1,
  animations: {
    idle: { type: 'cycle', intervalMs: 500, frames: [lights(1, 0, 0), lights(0, 1, 0), lights(0, 0, 1)] },
    working: { type: 'pulse', intervalMs: 1200, lights: lights(1, 0, 0) },
    waiting: { type: 'solid', lights: lights(0, 1, 0) },
    completed: { type: 'solid', lights: lights(0, 0, 1) },
    error: { type: 'solid', lights: lights(1, 0, 0) },
    offline: { type: 'solid', lights: lights(0, 1, 0) },
  },
};

const HOOK_PATH = `${MAC_RESOURCE_ROOT}/hooks/pellora-hook`;

export const PREVIEW_INTEGRATIONS = [
  {
    agent: 'claude-code',
    configured: false,
    status: 'needsSetup',
    configPath: '~/.claude/settings.json',
    hookPath: HOOK_PATH,
    message: 'Hook command not found in config',
  },
  {
    agent: 'codex',
    configured: true,
    status: 'configured',
    configPath: '~/.codex/config.toml',
    hookPath: HOOK_PATH,
    message: 'Hook command found in config',
  },
  {
    agent: 'cursor-ide',
    configured: false,
    status: 'needsSetup',
    configPath: '~/.cursor/hooks.json',
    hookPath: HOOK_PATH,
    message: 'Hook command not found in config',
  },
];

const copy = (value) => structuredClone(value);

// Answers the page's commands when no app is there; `fetchImpl` and `now` are seams for tests.
export function createPreview({ fetchImpl = (...a) => fetch(...a), now = () => Date.now() } = {}) {
  let animationConfig = null;

  function previewStatus(state, agent = 'codex') {
    return {
      activeAgent: agent,
      state,
      message: `${agent} ${state}`,
      updatedAt: String(now()),
      serviceUrl: 'http://127.0.0.1:3218',
      serial: { connected: false, path: null, deviceId: null, error: 'browser preview' },
      config: {
        activeAgent: agent,
        deviceAnimationConfig: copy(animationConfig ?? PREVIEW_DEFAULT_CONFIG),
        serialDevices: { allowList: [], activeDeviceId: null, devices: {} },
      },
    };
  }

  async function getStatus() {
    try {
      const response = await fetchImpl(STATE_URL);
      const body = await response.json();
      const config = body?.config?.deviceAnimationConfig;
      if (!config || typeof config !== 'object') throw new Error('not a status');
      animationConfig = copy(config);
      return body;
    } catch {
      return previewStatus('idle');
    }
  }

  return async function invoke(cmd, args = {}) {
    switch (cmd) {
      case 'get_status':
      case 'set_active_device_id':
      case 'reset_animation_config':
        return getStatus();
      case 'set_manual_state':
        return previewStatus(args.state);
      case 'set_active_agent':
        return previewStatus('idle', args.agent);
      case 'save_animation_config': {
        const status = await getStatus();
        animationConfig = copy(args.config);
        return { ...status, config: { ...status.config, deviceAnimationConfig: copy(args.config) } };
      }
      case 'list_usb_devices':
        return [];
      case 'get_runtime_integrations':
        return copy(PREVIEW_INTEGRATIONS);
      default:
        throw `Unsupported browser preview command: ${cmd}`;
    }
  };
}
