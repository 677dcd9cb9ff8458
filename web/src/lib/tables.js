import { INSTALL_PROMPTS } from './prompts.js';

// Handed to the page's build (vite.config.js).
export const APP_VERSION = __PELLORA_APP_VERSION__;

export const AGENTS = [
  {
    id: 'claude-code',
    label: 'Claude Code',
    icon: '/ide-icons/claude-code.svg',
    restartLabel: '重启 Claude Code',
    prompt: INSTALL_PROMPTS['claude-code'],
  },
  {
    id: 'codex',
    label: 'Codex',
    icon: '/ide-icons/codex.svg',
    restartLabel: '重启 Codex',
    prompt: INSTALL_PROMPTS.codex,
  },
  {
    id: 'cursor-ide',
    label: 'Cursor IDE',
    icon: '/ide-icons/cursor.svg',
    restartLabel: '重启 Cursor IDE',
    prompt: INSTALL_PROMPTS['cursor-ide'],
  },
];

// An unknown id falls back to the first agent so a surprising status never breaks rendering.
export function agentEntry(id) {
  return AGENTS.find((a) => a.id === id) ?? AGENTS[0];
}

export const STATES = [
  { state: 'idle', label: '空闲' },
  { state: 'working', label: '工作中' },
  { state: 'waiting', label: '等待' },
  { state: 'completed', label: '已完成' },
  { state: 'error', label: '错误' },
  { state: 'offline', label: '离线' },
];

export function stateLabel(state) {
  return STATES.find((s) => s.state === state)?.label ?? state;
}

export function integrationLabel(status) {
  if (status === 'configured') return '已配置';
  if (status === 'needsSetup') return '需要设置';
  return '未知';
}

export function reportFor(integrations, agentId) {
  return integrations.find((r) => r.agent === agentId) ?? null;
}
