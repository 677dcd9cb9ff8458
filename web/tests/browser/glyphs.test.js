// Every text the page draws has its glyphs in the fonts Chromium really drew it with: a missing
// glyph is shaped with the node's primary font too, so the fonts' own character sets decide.
import { execFileSync } from 'node:child_process';
import { describe, expect, it } from 'vitest';
import { WAIT, openInApp, waitText, withServedPage } from './support.js';

let server;
let browser;
withServedPage((served) => ({ server, browser } = served));

// fontconfig's character set of a font ("20-7e a0-2e9 ..."), as ranges of code points.
const charsets = new Map();
function charsetOf({ postScriptName, familyName }) {
  const key = `${postScriptName}|${familyName}`;
  if (!charsets.has(key)) {
    const list = (pattern) => execFileSync('fc-list', ['-f', '%{charset}\n', pattern], { encoding: 'utf8' });
    let text = list(`:postscriptname=${postScriptName}`);
    if (!text.trim()) text = list(`:family=${familyName}`);
    const ranges = text
      .split(/\s+/)
      .filter(Boolean)
      .map((r) => r.split('-').map((h) => parseInt(h, 16)))
      .map(([lo, hi = lo]) => [lo, hi]);
    charsets.set(key, ranges);
  }
  return charsets.get(key);
}

const drawn = (ch) => !/[\s\p{Cc}\p{Cf}]/u.test(ch);
const covers = (ranges, cp) => ranges.some(([lo, hi]) => cp >= lo && cp <= hi);

// Each rendered text node (user-agent shadow trees included, for the choice and field values)
// with the characters that none of its fonts holds.
async function missingGlyphs(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('DOM.enable');
  await cdp.send('CSS.enable');
  const { root } = await cdp.send('DOM.getDocument', { depth: -1, pierce: true });
  const textNodes = [];
  const walk = (node) => {
    if (node.nodeType === 3 && [...node.nodeValue].some(drawn)) textNodes.push(node);
    for (const child of [...(node.children ?? []), ...(node.shadowRoots ?? [])]) walk(child);
  };
  walk(root);
  const checked = [];
  const missing = [];
  for (const node of textNodes) {
    const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId: node.nodeId });
    if (fonts.length === 0) continue; // not rendered
    checked.push(node.nodeValue.trim());
    const sets = fonts.map(charsetOf);
    const lacking = [...new Set([...node.nodeValue].filter(drawn))].filter(
      (ch) => !sets.some((s) => covers(s, ch.codePointAt(0))),
    );
    if (lacking.length) missing.push(`${lacking.join('')} of "${node.nodeValue}" in ${fonts.map((f) => f.familyName)}`);
  }
  await cdp.detach();
  return { checked, missing };
}

const report = (agent, configured, configPath) => ({
  agent,
  configured,
  status: configured ? 'configured' : 'needsSetup',
  configPath,
  hookPath: '/opt/pellora-light/share/pellora-light/hooks/pellora-hook',
  message: configured ? '已在配置中找到 Hook 命令' : '配置中未找到 Hook 命令',
});

const openPage = (setup) => openInApp(browser, server.url, setup);

describe('glyphs', () => {
  it('draws every text of the ready page with fonts that hold its characters', async () => {
    const page = await openPage({
      serial: { connected: true, path: '/dev/ttyUSB0', deviceId: 'dev-a', boardType: 'esp32', firmwareVersion: '2.1.0', error: null },
      activeDeviceId: 'dev-a',
      devices: [
        {
          path: '/dev/ttyUSB0',
          manufacturer: 'Espressif',
          vendorId: null,
          productId: null,
          boardType: 'esp32',
          compatible: true,
          installed: true,
          allowed: true,
          hardwareId: 'dev-a',
          displayName: null,
          firmwareVersion: '2.1.0',
        },
      ],
      update: { rid: 1, currentVersion: '0.1.11', version: '0.2.0' },
    });
    await waitText(page, '.update-button', '更新');
    await page.waitForSelector('.device-row', { timeout: WAIT });
    const { checked, missing } = await missingGlyphs(page);
    expect(missing).toEqual([]);
    // The check saw the top bar, the sidebar, the editor's choices and fields.
    expect(checked).toEqual(
      expect.arrayContaining(['Pellora Light', '空闲', '可视化灯光配置', '循环', '500', '已安装 / esp32 / FW 2.1.0 / 已激活']),
    );
    await page.context().close();
  });

  it('draws every text of the three onboarding steps with fonts that hold its characters', async () => {
    const page = await openPage({
      integrations: [
        report('claude-code', false, '~/.claude/settings.json'),
        report('codex', false, '~/.codex/config.toml'),
        report('cursor-ide', false, '~/.cursor/hooks.json'),
      ],
    });
    await page.waitForSelector('.onboarding-layer', { timeout: WAIT });
    const steps = [await missingGlyphs(page)];
    await page.click('.onboarding-panel .runtime-status-actions button:has-text("安装引导")');
    await page.waitForSelector('.setup-prompt', { timeout: WAIT });
    steps.push(await missingGlyphs(page));
    await page.click('.runtime-setup .actions button:has-text("下一步")');
    await page.waitForSelector('.finish-step', { timeout: WAIT });
    steps.push(await missingGlyphs(page));
    expect(steps.flatMap((s) => s.missing)).toEqual([]);
    expect(steps[0].checked).toContain('选择 Runtime');
    expect(steps[1].checked).toContain('Codex 安装引导');
    expect(steps[2].checked).toContain('重启并检测');
    await page.context().close();
  });
});
