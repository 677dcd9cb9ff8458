// The animation editor's interval field and the live preview, typed into as a person types.
import { describe, expect, it } from 'vitest';
import { WAIT, callsOf, openInApp, waitText, withServedPage } from './support.js';

let server;
let browser;
withServedPage((served) => ({ server, browser } = served));

// The second row is "working", a pulse of 1200 ms in the fake's defaults.
const WORKING_INTERVAL = '.animation-row:nth-child(2) input';

async function clearField(page, selector) {
  await page.click(selector);
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Backspace');
}

describe('interval field', () => {
  it('shows each keystroke of 3000 and commits 3000 when left', async () => {
    const page = await openInApp(browser, server.url);
    await clearField(page, WORKING_INTERVAL);
    expect(await page.inputValue(WORKING_INTERVAL)).toBe('');
    let typed = '';
    for (const key of '3000') {
      await page.keyboard.press(key);
      typed += key;
      expect(await page.inputValue(WORKING_INTERVAL)).toBe(typed);
    }
    await page.keyboard.press('Tab');
    expect(await page.inputValue(WORKING_INTERVAL)).toBe('3000');

    // The committed value is an edit: a delivery of the stored animations leaves it in place.
    await page.evaluate(() => {
      window.__fake.app.message = 'Codex 正在等待';
      window.__fake.emit();
    });
    await waitText(page, '.topbar p', 'Codex 正在等待');
    expect(await page.inputValue(WORKING_INTERVAL)).toBe('3000');

    await page.click('.actions button:has-text("保存")');
    await page.waitForFunction(() => window.__fake.count('save_animation_config') === 1, null, { timeout: WAIT });
    const [save] = await callsOf(page, 'save_animation_config');
    expect(save.args.config.animations.working.intervalMs).toBe(3000);
    await page.context().close();
  });

  it('clamps out-of-range, empty and unreadable entries once the field is left by Tab or Enter', async () => {
    const page = await openInApp(browser, server.url);
    const cases = [
      // [keys typed into the cleared field, key that leaves or commits, shown afterwards]
      ['70000', 'Tab', '60000'],
      ['60001', 'Enter', '60000'],
      ['', 'Tab', '100'],
      ['', 'Enter', '100'],
      ['0', 'Tab', '100'],
      ['-5', 'Enter', '100'],
      ['5', 'Tab', '100'],
      ['99.6', 'Tab', '100'],
      ['e', 'Enter', '100'],
      ['150', 'Enter', '150'],
    ];
    for (const [keys, leave, shown] of cases) {
      await clearField(page, WORKING_INTERVAL);
      await page.keyboard.type(keys);
      // Nothing is clamped while typing.
      if (/^\d+$/.test(keys)) expect(await page.inputValue(WORKING_INTERVAL)).toBe(keys);
      await page.keyboard.press(leave);
      expect(await page.inputValue(WORKING_INTERVAL), `${JSON.stringify(keys)} then ${leave}`).toBe(shown);
    }
    // The last commit is what Save sends.
    await page.click('.actions button:has-text("保存")');
    await page.waitForFunction(() => window.__fake.count('save_animation_config') === 1, null, { timeout: WAIT });
    const [save] = await callsOf(page, 'save_animation_config');
    expect(save.args.config.animations.working.intervalMs).toBe(150);
    await page.context().close();
  });
});

// From now on, every change the page makes to itself: [ms, what changed]; a change of the preview's
// pulse level also notes the opacity of each lit lamp.
function recordChanges(page) {
  return page.evaluate(() => {
    window.__changes?.observer.disconnect();
    const log = [];
    const observer = new MutationObserver((records) => {
      const at = performance.now();
      for (const r of records) {
        const el = r.target.nodeType === Node.ELEMENT_NODE ? r.target : r.target.parentElement;
        if (el.matches('.traffic-preview') && r.attributeName === 'data-pulse-level') {
          const lit = [...el.querySelectorAll('.dot.on')].map((d) => Number(getComputedStyle(d).opacity));
          log.push([at, 'pulse', lit]);
        } else {
          log.push([at, `${r.type} ${el.className}`]);
        }
      }
    });
    observer.observe(document.documentElement, { subtree: true, attributes: true, childList: true, characterData: true });
    window.__changes = { observer, log };
  });
}

// Waits until the lit lamps have come to their brightest `n` times; the whole log.
async function untilPeaks(page, n) {
  await page.waitForFunction(
    (want) => window.__changes.log.filter(([, what, lit]) => what === 'pulse' && lit[0] >= 0.999).length >= want,
    n,
    { timeout: WAIT },
  );
  return page.evaluate(() => window.__changes.log);
}

const animations = (page) => page.evaluate(() => document.getAnimations().map((a) => a.animationName ?? a.transitionProperty));

describe('live preview', () => {
  it('fades the lit lamps on a 1.2 s cycle whatever interval the pulse has, and nothing else moves', async () => {
    const page = await openInApp(browser, server.url);
    await page.click('.state-grid button:has-text("工作中")');
    await page.waitForSelector('.traffic-preview.pulse', { timeout: WAIT });
    await page.click('.animation-row:nth-child(2) .light-toggle.yellow');
    await page.waitForSelector('.traffic-preview .dot.yellow.on', { timeout: WAIT });
    for (const typed of ['1200', '100', '60000', '450']) {
      await clearField(page, WORKING_INTERVAL);
      await page.keyboard.type(typed);
      await page.keyboard.press('Enter');
      expect(await page.inputValue(WORKING_INTERVAL)).toBe(typed);
      await page.locator(WORKING_INTERVAL).blur();
      await recordChanges(page);
      const log = await untilPeaks(page, 2);
      expect(log.filter(([, what]) => what !== 'pulse'), `interval ${typed}`).toEqual([]);
      const levels = log.map(([, , lit]) => lit);
      // Both lit lamps at one level, which climbs from dim to full and back through steps between.
      expect(levels.every((lit) => lit.length === 2 && lit[0] === lit[1]), JSON.stringify(levels)).toBe(true);
      const peaks = log.filter(([, , lit]) => lit[0] >= 0.999).map(([at]) => at);
      const between = log.filter(([at]) => at > peaks[0] && at < peaks[1]).map(([, , lit]) => lit[0]);
      expect(Math.min(...between), `interval ${typed}`).toBeCloseTo(0.35, 6);
      expect(new Set(between).size, `interval ${typed}: ${between}`).toBeGreaterThanOrEqual(5);
      const period = peaks[1] - peaks[0];
      expect(period, `interval ${typed}`).toBeGreaterThan(1000);
      expect(period, `interval ${typed}`).toBeLessThan(1500);
      expect(await animations(page)).toEqual([]);
    }
    await page.context().close();
  });

  const needsSetup = ['claude-code', 'codex', 'cursor-ide'].map((agent) => ({
    agent,
    configured: false,
    status: 'needsSetup',
    configPath: '~/.config',
    hookPath: '/opt/pellora-light/share/pellora-light/hooks/pellora-hook',
    message: '配置中未找到 Hook 命令',
  }));
  it.each([
    ['the first start, working under the guide', { integrations: needsSetup }, 'working', '.onboarding-layer'],
    ['the ready page, idle', {}, 'idle', '.traffic-preview.cycle'],
    ['the ready page, working', {}, 'working', '.traffic-preview.pulse'],
  ])('%s: no animation runs', async (_name, setup, state, ready) => {
    const page = await openInApp(browser, server.url, setup);
    await page.evaluate((s) => {
      window.__fake.app.state = s;
      window.__fake.emit();
    }, state);
    await page.waitForSelector(`.state-pill.state-${state}`, { timeout: WAIT });
    await page.waitForSelector(ready, { timeout: WAIT });
    expect(await animations(page)).toEqual([]);
    // Under the guide the preview is covered, so its pulse does not run.
    const pulsing = await page.$eval('.traffic-preview', (e) => e.dataset.pulseLevel !== undefined);
    expect(pulsing).toBe(state === 'working' && !setup.integrations);
    await page.context().close();
  });
});
