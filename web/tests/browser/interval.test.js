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

describe('live preview', () => {
  it('pulses at 1.2 s whatever interval the pulse has', async () => {
    const page = await openInApp(browser, server.url);
    await page.click('.state-grid button:has-text("工作中")');
    await page.waitForSelector('.traffic-preview.pulse', { timeout: WAIT });
    const lit = () =>
      page.$$eval('.traffic-preview .dot.on', (dots) =>
        dots.map((d) => {
          const style = getComputedStyle(d);
          return [d.classList[1], style.animationName, style.animationDuration, style.animationIterationCount];
        }),
      );
    expect(await lit()).toEqual([['red', 'pulse', '1.2s', 'infinite']]);
    for (const typed of ['100', '60000', '450']) {
      await clearField(page, WORKING_INTERVAL);
      await page.keyboard.type(typed);
      await page.keyboard.press('Enter');
      expect(await page.inputValue(WORKING_INTERVAL)).toBe(typed);
      expect(await lit(), `interval ${typed}`).toEqual([['red', 'pulse', '1.2s', 'infinite']]);
    }
    await page.context().close();
  });
});
