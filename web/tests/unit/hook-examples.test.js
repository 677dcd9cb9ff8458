// The example hook files shipped in the app's resource folder say what their install prompts say.
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { INSTALL_PROMPTS, MAC_RESOURCE_ROOT } from '../../src/lib/prompts.js';

// The source of the resource folder's "integrations".
const EXAMPLES = new URL('../../../app/integrations/examples/', import.meta.url);

const WORDS = { 'claude-code': 'claude-code', codex: 'codex', 'cursor-ide': 'cursor' };

// The prompt's event list: one event a line, a matcher after "with matcher" in backquotes.
function promptEvents(prompt) {
  const lines = prompt.split('\n');
  const start = lines.findIndex((line) => /^\d+\. Install these hook events:$/.test(line));
  expect(start).toBeGreaterThan(0);
  const events = [];
  for (const line of lines.slice(start + 1)) {
    if (/^\d+\. /.test(line)) break;
    const m = /^(\w+)(?: with matcher `([^`]+)`)?$/.exec(line);
    expect(m, line).not.toBeNull();
    events.push([m[1], m[2] ?? null]);
  }
  return events;
}

function exampleEvents(agent, example) {
  return Object.entries(example.hooks).flatMap(([event, entries]) =>
    entries.map((entry) => [event, agent === 'cursor-ide' ? null : (entry.matcher ?? null)]),
  );
}

function exampleCommands(agent, example) {
  return Object.values(example.hooks).flatMap((entries) =>
    entries.flatMap((entry) => (agent === 'cursor-ide' ? [entry.command] : entry.hooks.map((h) => h.command))),
  );
}

describe('example hook files', () => {
  it.each(Object.keys(INSTALL_PROMPTS))('%s: the file its prompt names holds the prompt events and command', (agent) => {
    const prompt = INSTALL_PROMPTS[agent];
    const root = MAC_RESOURCE_ROOT.replace(/[.]/g, '\\.');
    const named = prompt.match(new RegExp(`^${root}/integrations/(\\S+\\.example\\.json)$`, 'm'));
    expect(named).not.toBeNull();
    const example = JSON.parse(readFileSync(new URL(named[1], EXAMPLES), 'utf8'));

    expect(exampleEvents(agent, example)).toEqual(promptEvents(prompt));
    const command = `'${MAC_RESOURCE_ROOT}/hooks/pellora-hook' ${WORDS[agent]}`;
    expect(prompt).toContain(`\n${command}\n`);
    expect(new Set(exampleCommands(agent, example))).toEqual(new Set([command]));
  });
});
