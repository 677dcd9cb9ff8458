// The paths a user meets when something fails or is done twice: updates that fail, a device switch
// that fails, the onboarding's back buttons and agent changes, and prompts copied in quick succession.
import { describe, expect, it } from 'vitest';
import {
  WAIT,
  callsOf,
  countOf,
  flushTasks,
  openInApp,
  texts,
  waitSettled,
  waitText,
  withServedPage,
} from './support.js';

let server;
let browser;
withServedPage((served) => ({ server, browser } = served));

const open = (setup, options) => openInApp(browser, server.url, setup, options);
const fake = (page, fn, arg) => page.evaluate(fn, arg);
const waitCount = (page, cmd, n) =>
  page.waitForFunction(([c, want]) => window.__fake.count(c) === want, [cmd, n], { timeout: WAIT });

describe('updates', () => {
  const UPDATE = { rid: 7, currentVersion: '0.1.11', version: '0.2.0' };
  const SMALL_DOWNLOAD = { contentLength: 1000, chunks: [1000], delayMs: 20 };
  const PANEL_ERROR = '.status-panel-row .error-text';
  const CHECK_BUTTON = '.status-panel-row .panel:nth-child(3) .panel-header button';

  it('a failed download shows its text, keeps the versions and leaves no button, bar or restart', async () => {
    const page = await open({
      update: UPDATE,
      download: { contentLength: 2000000, chunks: [500000], delayMs: 50, error: 'error decoding response body' },
    });
    await waitText(page, '.update-button', '更新');
    await page.click('.update-button');
    await waitText(page, PANEL_ERROR, 'error decoding response body');
    expect(await page.$('.update-button')).toBeNull();
    expect(await page.$('.update-progress')).toBeNull();
    expect(await texts(page, '.version-list dd')).toEqual(['0.1.11', '0.2.0']);
    expect(await page.isDisabled(CHECK_BUTTON)).toBe(false);
    expect(await countOf(page, 'plugin:process|restart')).toBe(0);
    await page.context().close();
  });

  it('words a failed restart after the install as 更新后重启失败', async () => {
    const page = await open({
      update: UPDATE,
      download: SMALL_DOWNLOAD,
      restartError: 'Update restart failed: /usr/bin/pellora-light: No such file or directory',
    });
    await waitText(page, '.update-button', '更新');
    await page.click('.update-button');
    await waitText(page, PANEL_ERROR, '更新后重启失败');
    expect(await countOf(page, 'plugin:process|restart')).toBe(1);
    expect(await page.$('.update-button')).toBeNull();
    expect(await texts(page, '.version-list dd')).toEqual(['0.1.11', '0.2.0']);
    await page.context().close();
  });

  it('an install that completes at the next start offers the restart instead of a failure', async () => {
    const page = await open({
      update: UPDATE,
      download: {
        ...SMALL_DOWNLOAD,
        error: 'the update completes at the next start: /home/u/.local/share/pellora-light is missing',
      },
    });
    await waitText(page, '.update-button', '更新');
    await page.click('.update-button');
    await waitText(page, '.update-note', '更新将在下次启动时完成，请重启');
    expect(await page.getAttribute('.update-button', 'class')).toBe('update-button update-ready');
    expect(await page.$(PANEL_ERROR)).toBeNull();
    expect(await countOf(page, 'plugin:process|restart')).toBe(0);
    await page.click('.update-button');
    await waitCount(page, 'plugin:process|restart', 1);
    await page.context().close();
  });

  it('restarts again from the ready button while the first restart has not returned', async () => {
    const page = await open({ update: UPDATE, download: SMALL_DOWNLOAD });
    await waitText(page, '.update-button', '更新');
    await page.click('.update-button');
    await waitText(page, '.update-button', '重启中');
    await waitCount(page, 'plugin:process|restart', 1);
    expect(await page.isDisabled('.update-button')).toBe(false);
    await page.click('.update-button');
    await waitCount(page, 'plugin:process|restart', 2);
    expect(await countOf(page, 'plugin:updater|download_and_install')).toBe(1);
    await page.context().close();
  });

  it('keeps the top-bar button hidden after an error until a check finds the update again', async () => {
    const page = await open({ update: UPDATE });
    await waitText(page, '.update-button', '更新');
    await fake(page, () => {
      window.__fake.app.checkError = 'network is down';
    });
    await page.click(CHECK_BUTTON);
    await waitText(page, PANEL_ERROR, 'network is down');
    expect(await page.$('.update-button')).toBeNull();

    // The next check clears the error at once and shows no button until it has an answer.
    await fake(page, () => {
      window.__fake.app.checkError = null;
      window.__fake.hold('plugin:updater|check');
    });
    await page.click(CHECK_BUTTON);
    await waitText(page, CHECK_BUTTON, '检查中');
    expect(await page.$(PANEL_ERROR)).toBeNull();
    expect(await page.$('.update-button')).toBeNull();
    await fake(page, () => window.__fake.release('plugin:updater|check'));
    await waitText(page, '.update-button', '更新');
    expect(await page.getAttribute('.update-button', 'class')).toBe('update-button update-available');
    await page.context().close();
  });
});

describe('devices', () => {
  const device = (path, hardwareId) => ({
    path,
    manufacturer: null,
    vendorId: null,
    productId: null,
    boardType: 'esp32',
    compatible: true,
    installed: true,
    allowed: true,
    hardwareId,
    displayName: null,
    firmwareVersion: null,
  });
  const LINK_A = { connected: true, path: '/dev/ttyUSB0', deviceId: 'dev-a', boardType: 'esp32' };
  const LINK_B = { connected: true, path: '/dev/ttyUSB1', deviceId: 'dev-b', boardType: 'esp32' };

  it('keeps the pending device after a failed activation and scans only for another connected device', async () => {
    const page = await open({
      serial: { ...LINK_A, firmwareVersion: null, error: null },
      activeDeviceId: 'dev-a',
      devices: [device('/dev/ttyUSB0', 'dev-a'), device('/dev/ttyUSB1', 'dev-b')],
    });
    await page.waitForSelector('.device-row', { timeout: WAIT });
    expect(await countOf(page, 'list_usb_devices')).toBe(1);
    await fake(page, () => {
      window.__fake.app.writeError = 'Permission denied (os error 13)';
    });
    await page.click('.device-row:nth-child(2) .device-state');
    await waitSettled(page, 'set_active_device_id');
    expect(await fake(page, () => window.__fake.settled.find((s) => s.cmd === 'set_active_device_id').ok)).toBe(false);
    const buttons = () => page.$$eval('.device-row .device-state', (b) => b.map((e) => [e.textContent, e.disabled]));
    expect(await buttons()).toEqual([
      ['激活', true],
      ['切换', false],
    ]);

    // A scan starts in the same step that shows a delivery, so a shown delivery tells whether it scanned.
    const deliver = async (serial, shown) => {
      await fake(page, (s) => window.__fake.setSerial(s), serial);
      await waitText(page, '.meta-list code', shown);
      return countOf(page, 'list_usb_devices');
    };
    expect(await deliver({ error: 'active device changed; reconnecting' }, 'active device changed; reconnecting')).toBe(1);
    expect(await deliver(LINK_A, '/dev/ttyUSB0')).toBe(2);
    expect(await deliver({ error: 'serial device disconnected' }, 'serial device disconnected')).toBe(2);
    // The chosen device connecting ends the switch without a scan; the next change scans again.
    expect(await deliver(LINK_B, '/dev/ttyUSB1')).toBe(2);
    expect(await deliver({ error: 'serial device disconnected' }, 'serial device disconnected')).toBe(3);
    await page.context().close();
  });
});

describe('onboarding', () => {
  const report = (agent, configured) => ({
    agent,
    configured,
    status: configured ? 'configured' : 'needsSetup',
    configPath: `~/.${agent}/config`,
    hookPath: '/opt/Pellora Light/hooks/pellora-hook',
    message: configured ? 'Hook command found in config' : 'Hook command not found in config',
  });
  const NONE_CONFIGURED = [report('claude-code', false), report('codex', false), report('cursor-ide', false)];
  const stepClasses = (page) => page.$$eval('.onboarding-step', (s) => s.map((e) => e.className));
  const STEP_1 = ['onboarding-step active', 'onboarding-step', 'onboarding-step'];
  const STEP_2 = ['onboarding-step done', 'onboarding-step active', 'onboarding-step'];
  const COPY = '.setup-prompt-header button';
  const click = (page, selector) => page.click(selector);
  const openGuideInOverlay = (page) => click(page, '.onboarding-panel .runtime-status-actions button:has-text("安装引导")');

  async function withClipboard(page) {
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
  }

  // The copied marker clears by a two-second timer: the clock stands still so that only the step under
  // test can clear it. The jump ahead must still lie in the future when it is made on a busy machine;
  // no timer of the page is due in it before a prompt is copied.
  async function pauseClock(page) {
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 60_000);
  }

  it('goes back to choose and back to prompt, each resetting what it owns', async () => {
    const page = await open({ integrations: NONE_CONFIGURED }, { beforeGoto: (p) => p.clock.install() });
    await withClipboard(page);
    await page.waitForSelector('.onboarding-layer', { timeout: WAIT });
    await pauseClock(page);
    await openGuideInOverlay(page);
    await waitText(page, '.setup-header h3', 'Codex 安装引导');
    await click(page, COPY);
    await waitText(page, COPY, '已复制');

    // Back to choose: no guide agent (step 1, nothing done) and no copied marker.
    await click(page, '.runtime-setup .actions button:has-text("上一步")');
    await page.waitForSelector('.onboarding-panel .runtime-cards', { timeout: WAIT });
    expect(await stepClasses(page)).toEqual(STEP_1);
    await openGuideInOverlay(page);
    await waitText(page, COPY, '复制 Prompt');
    expect(await stepClasses(page)).toEqual(STEP_2);

    // Back to prompt from a failed re-check: step 2 again, and the check starts over.
    await page.clock.resume();
    await click(page, '.runtime-setup .actions button:has-text("下一步")');
    await click(page, '.finish-step .actions button:has-text("重新检测")');
    await waitText(page, '.recheck-result', '仍未检测到 Hooks。请返回 Prompt，让 IDE Agent 重新安装。');
    await click(page, '.finish-step .actions button:has-text("上一步")');
    await waitText(page, '.setup-header h3', 'Codex 安装引导');
    expect(await stepClasses(page)).toEqual(STEP_2);
    await click(page, '.runtime-setup .actions button:has-text("下一步")');
    await waitText(page, '.recheck-result', '重启 IDE 后，点击重新检测确认 Hook 配置。');
    expect(await page.getAttribute('.recheck-result', 'class')).toBe('recheck-result result-idle');
    expect(await page.$('.onboarding-layer')).not.toBeNull();
    await page.context().close();
  });

  it('choosing another agent inside an opened guide resets it to step 1 and keeps the overlay open', async () => {
    // Claude Code is configured, so only the opened guide keeps the overlay on the screen.
    const page = await open({
      activeAgent: 'cursor-ide',
      integrations: [report('claude-code', true), report('codex', false), report('cursor-ide', false)],
    });
    await withClipboard(page);
    await waitText(page, '.sidebar .runtime-card:nth-child(1) small', '已配置');
    expect(await page.$('.onboarding-layer')).toBeNull();
    await click(page, '.sidebar .runtime-status-actions button:has-text("安装引导")');
    await waitText(page, '.setup-header h3', 'Cursor IDE 安装引导');
    await click(page, COPY);
    await waitText(page, COPY, '已复制');
    await click(page, '.runtime-setup .actions button:has-text("上一步")');
    await click(page, '.onboarding-panel .runtime-card:nth-child(2)');
    await waitText(page, '.onboarding-panel .runtime-card.active strong', 'Codex');
    expect(await callsOf(page, 'set_active_agent')).toEqual([{ cmd: 'set_active_agent', args: { agent: 'codex' } }]);
    expect(await stepClasses(page)).toEqual(STEP_1);
    expect(await page.getAttribute('main', 'class')).toBe('app-shell app-shell-onboarding');
    expect(await page.textContent('.onboarding-panel .runtime-status-heading')).toContain('Codex');

    // Choosing the configured agent offers 进入应用, and the overlay still waits for the user.
    await click(page, '.onboarding-panel .runtime-card:nth-child(1)');
    await waitText(page, '.onboarding-panel .runtime-card.active strong', 'Claude Code');
    expect(await texts(page, '.onboarding-panel .runtime-status-actions button')).toEqual(['进入应用', '重新检测']);
    await click(page, '.onboarding-panel .runtime-status-actions button:has-text("进入应用")');
    await page.waitForFunction(() => !document.querySelector('.onboarding-layer'), null, { timeout: WAIT });
    await page.context().close();
  });

  it('moves the copied marker to a second prompt copied within two seconds, cleared only by its own timer', async () => {
    const page = await open({ integrations: NONE_CONFIGURED }, { beforeGoto: (p) => p.clock.install() });
    await withClipboard(page);
    await page.waitForSelector('.onboarding-layer', { timeout: WAIT });
    await pauseClock(page);
    await openGuideInOverlay(page);
    await click(page, COPY);
    await waitText(page, COPY, '已复制');
    expect(await page.evaluate(() => navigator.clipboard.readText())).toContain("'/opt/Pellora Light/hooks/pellora-hook' codex");

    // One second later: choose Claude Code (the fake answers on a zero timer) and copy its prompt.
    await click(page, '.runtime-setup .actions button:has-text("上一步")');
    await click(page, '.onboarding-panel .runtime-card:nth-child(1)');
    await page.clock.runFor(1000);
    await waitText(page, '.onboarding-panel .runtime-card.active strong', 'Claude Code');
    await openGuideInOverlay(page);
    await waitText(page, '.setup-header h3', 'Claude Code 安装引导');
    await click(page, COPY);
    await waitText(page, COPY, '已复制');
    expect(await page.evaluate(() => navigator.clipboard.readText())).toContain(
      "'/opt/Pellora Light/hooks/pellora-hook' claude-code",
    );

    // The first copy's timer runs out and leaves the second marker alone.
    await page.clock.runFor(1000);
    await flushTasks(page);
    expect(await page.textContent(COPY)).toBe('已复制');
    await page.clock.runFor(1000);
    await waitText(page, COPY, '复制 Prompt');
    await page.context().close();
  });
});
