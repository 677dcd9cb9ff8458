import { describe, expect, it } from 'vitest';
import { hooksFound, overlayVisible, recheckState, recheckText, stepShown } from '../../src/lib/onboarding.js';

const report = (agent, configured) => ({
  agent,
  configured,
  status: configured ? 'configured' : 'needsSetup',
  configPath: '',
  hookPath: '',
  message: '',
});
const none = [report('claude-code', false), report('codex', false), report('cursor-ide', false)];
const one = [report('claude-code', false), report('codex', false), report('cursor-ide', true)];

describe('overlay visibility', () => {
  it.each([
    ['no integrations yet', { integrations: [] }, false],
    ['nothing configured', { integrations: none }, true],
    ['any agent configured', { integrations: one }, false],
    ['finish step keeps it up', { integrations: one, stage: 'finish' }, true],
    ['dismissed', { integrations: none, dismissed: true }, false],
    ['dismissed at finish', { integrations: none, dismissed: true, stage: 'finish' }, false],
    ['opened by the user', { integrations: one, dismissed: true, guideOpen: true }, true],
  ])('%s', (_name, over, expected) => {
    expect(overlayVisible({ guideOpen: false, dismissed: false, stage: 'choose', ...over })).toBe(expected);
  });
});

describe('steps and re-check', () => {
  it('picks the step from stage and guide agent', () => {
    expect(stepShown('choose', null)).toBe(1);
    expect(stepShown('install', 'codex')).toBe(2);
    expect(stepShown('finish', 'codex')).toBe(3);
    expect(stepShown('finish', null)).toBe(3);
  });

  it('reads the re-check result from the report', () => {
    expect(recheckState(null)).toBe('unknown');
    expect(recheckState(report('codex', true))).toBe('configured');
    expect(recheckState(report('codex', false))).toBe('needsSetup');
    expect(recheckState({ ...report('codex', false), status: 'unknown' })).toBe('unknown');
  });

  it.each([
    ['idle', false, '重启 IDE 后，点击重新检测确认 Hook 配置。', false],
    ['idle', true, '已检测到 Hooks，可以进入应用。', true],
    ['configured', false, '已检测到 Hooks，可以进入应用。', true],
    ['checking', false, '正在检测 Hook 配置...', false],
    ['needsSetup', false, '仍未检测到 Hooks。请返回 Prompt，让 IDE Agent 重新安装。', false],
    ['unknown', false, '仍未检测到 Hooks。请返回 Prompt，让 IDE Agent 重新安装。', false],
  ])('check state %s with configured %s', (state, configured, text, found) => {
    const r = report('codex', configured);
    expect(recheckText(state, r)).toBe(text);
    expect(hooksFound(state, r)).toBe(found);
  });
});
