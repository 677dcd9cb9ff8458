import { describe, expect, it } from 'vitest';
import {
  INSTALL_PROMPTS,
  MAC_RESOURCE_ROOT,
  WINDOWS_RESOURCE_ROOT,
  personalisedPrompt,
  resourceRoot,
} from '../../src/lib/prompts.js';
import { AGENTS, agentEntry } from '../../src/lib/tables.js';

const withHook = (hookPath) => ({ agent: 'codex', configured: false, status: 'needsSetup', configPath: '', hookPath, message: '' });

describe('resource root', () => {
  it.each([
    ['/Users/me/Apps/Pellora Light.app/Contents/Resources/hooks/pellora-hook', '/Users/me/Apps/Pellora Light.app/Contents/Resources'],
    [String.raw`D:\Tools\Pellora Light\resources\hooks\pellora-hook.exe`, String.raw`D:\Tools\Pellora Light\resources`],
    ['/opt/pl/integrations/codex/hooks.example.json', '/opt/pl'],
    ['/opt/pl/hooks/x/integrations/y', '/opt/pl'],
    ['/opt/pl/bin/pellora-hook', null],
    ['/hooks/pellora-hook', null],
    ['', null],
    [undefined, null],
  ])('%s gives %s', (hookPath, expected) => {
    expect(resourceRoot(withHook(hookPath))).toBe(expected);
  });

  it('gives none without a report', () => {
    expect(resourceRoot(null)).toBeNull();
  });
});

describe('personalised prompt', () => {
  it('names the real folder in both the macOS and the Windows lines', () => {
    const agent = agentEntry('codex');
    const root = '/Users/me/Apps/Pellora Light.app/Contents/Resources';
    const text = personalisedPrompt(agent, withHook(`${root}/hooks/pellora-hook`));
    expect(text).not.toContain(MAC_RESOURCE_ROOT);
    expect(text).not.toContain(WINDOWS_RESOURCE_ROOT);
    expect(text).toContain(`'${root}/hooks/pellora-hook' codex`);
    expect(text).toContain(`"${root}\\hooks\\pellora-hook.exe" codex`);
  });

  it('leaves the prompt unchanged without a root', () => {
    const agent = agentEntry('cursor-ide');
    expect(personalisedPrompt(agent, withHook('/opt/bin/pellora-hook'))).toBe(agent.prompt);
    expect(personalisedPrompt(agent, null)).toBe(agent.prompt);
  });
});

describe('install prompts', () => {
  it.each(AGENTS.map((a) => [a.id, a]))('%s has its heading, fence and common safety rules', (_id, agent) => {
    const text = INSTALL_PROMPTS[agent.id];
    expect(text).toBe(agent.prompt);
    expect(text.startsWith(`# ${agent.label} Hooks Install Prompt\n\nCopy this prompt into ${agent.label}.\n\n\`\`\`text\n`)).toBe(true);
    expect(text.endsWith('Do not forward prompt text, command text, file contents, or edit diffs.\n```\n')).toBe(true);
    expect(text).toContain(
      `Pellora Light app resource directory:\n${MAC_RESOURCE_ROOT}\nOn Windows, use the installed app resource directory. In a standard install this is usually:\n${WINDOWS_RESOURCE_ROOT}\n`,
    );
    expect(text).toContain('- Use the absolute installed resource path for this operating system in the local config.\n- Quote hook executable paths in shell commands.\n');
    expect(text).toContain('content-type: application/json');
    expect(text).toContain('Keep the hook executable path quoted because the app path contains spaces.');
  });

  it('gives each agent its own command word, test route and events', () => {
    expect(INSTALL_PROMPTS['claude-code']).toContain(`'${MAC_RESOURCE_ROOT}/hooks/pellora-hook' claude-code`);
    expect(INSTALL_PROMPTS['claude-code']).toContain('http://127.0.0.1:3218/hooks/claude-code');
    expect(INSTALL_PROMPTS['claude-code']).toContain('PostToolUse with matcher `Bash`');
    expect(INSTALL_PROMPTS.codex).toContain('"codex-notify", "--chain", "/PATH/TO/EXISTING_NOTIFY_COMMAND", "arg1"]');
    expect(INSTALL_PROMPTS.codex).toContain(`"${WINDOWS_RESOURCE_ROOT}\\hooks\\pellora-hook.exe" codex-notify`);
    expect(INSTALL_PROMPTS.codex).toContain('SessionStart with matcher `startup|resume|clear|compact`');
    expect(INSTALL_PROMPTS['cursor-ide']).toContain(`'${MAC_RESOURCE_ROOT}/hooks/pellora-hook' cursor\n`);
    expect(INSTALL_PROMPTS['cursor-ide']).toContain('{"hook_event_name":"beforeSubmitPrompt"}');
    expect(INSTALL_PROMPTS['cursor-ide']).toContain(`${WINDOWS_RESOURCE_ROOT}\\integrations\\cursor\\hooks.example.json`);
  });
});
