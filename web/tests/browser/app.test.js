// The built page with a fake bridge object that plays the app (tests/browser/fake-bridge.js).
import { mkdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { FAKE_BRIDGE, WAIT, textOf, texts, waitSettled, waitText, withServedPage } from './support.js';

const SHOTS = fileURLToPath(new URL('../../screenshots/', import.meta.url));

let server;
let browser;
withServedPage((served) => ({ server, browser } = served));

const DEFAULT_HOOK = '/Applications/Pellora Light.app/Contents/Resources/hooks/pellora-hook';
const report = (agent, configured, configPath, hookPath = DEFAULT_HOOK) => ({
  agent,
  configured,
  status: configured ? 'configured' : 'needsSetup',
  configPath,
  hookPath,
  message: configured ? '已在配置中找到 Hook 命令' : '配置中未找到 Hook 命令',
});
const unconfigured = (hookPath) => [
  report('claude-code', false, '~/.claude/settings.json', hookPath),
  report('codex', false, '~/.codex/config.toml', hookPath),
  report('cursor-ide', false, '~/.cursor/hooks.json', hookPath),
];

const device = (over) => ({
  path: '/dev/ttyUSB0',
  manufacturer: null,
  vendorId: null,
  productId: null,
  boardType: 'unknown',
  compatible: false,
  installed: false,
  allowed: false,
  hardwareId: null,
  displayName: null,
  firmwareVersion: null,
  ...over,
});
const DEV_A = device({
  path: '/dev/ttyUSB0',
  manufacturer: 'Espressif',
  boardType: 'esp32',
  compatible: true,
  installed: true,
  allowed: true,
  hardwareId: 'dev-a',
  displayName: 'Desk Light',
  firmwareVersion: '2.1.0',
});
const DEV_B = device({ path: '/dev/ttyUSB1', boardType: 'esp32c3', compatible: true, hardwareId: 'dev-b' });
const DEV_C = device({ path: '/dev/ttyS0' });
const LINK_A = { connected: true, path: '/dev/ttyUSB0', deviceId: 'dev-a', boardType: 'esp32', firmwareVersion: '2.1.0', error: null };
const LINK_B = { connected: true, path: '/dev/ttyUSB1', deviceId: 'dev-b', boardType: 'esp32c3', firmwareVersion: null, error: null };

async function openApp(setup = {}, { viewport = { width: 1120, height: 760 }, ready = true, beforeGoto } = {}) {
  const context = await browser.newContext({ viewport });
  context.setDefaultTimeout(8000);
  const page = await context.newPage();
  await page.addInitScript((s) => {
    window.__FAKE_SETUP__ = s;
  }, setup);
  await page.addInitScript({ path: FAKE_BRIDGE });
  if (beforeGoto) await beforeGoto(page);
  await page.goto(server.url);
  if (ready) await page.waitForSelector('.app-shell', { timeout: WAIT });
  return page;
}

const fake = (page, fn, arg) => page.evaluate(fn, arg);
const count = (page, cmd) => page.evaluate((c) => window.__fake.count(c), cmd);
const callsOf = (page, cmd) => page.evaluate((c) => window.__fake.calls.filter((x) => x.cmd === c), cmd);
const settle = (page) => page.waitForTimeout(150);

describe('page in the app', () => {
  it('shows the loading view until a status arrives, also by a delivery before get_status answers', async () => {
    const page = await openApp({ hold: ['get_status'] }, { ready: false });
    await waitText(page, 'main.loading', '加载中');
    await page.waitForFunction(() => window.__fake.listening(), null, { timeout: WAIT });
    await fake(page, () => {
      Object.assign(window.__fake.app, { state: 'working', message: 'Codex 正在工作' });
      window.__fake.emit();
    });
    await waitText(page, '.topbar p', 'Codex 正在工作');
    expect(await textOf(page, '.state-pill')).toBe('工作中');
    await fake(page, () => {
      Object.assign(window.__fake.app, { state: 'completed', message: 'Codex 已完成最新回复' });
      window.__fake.release('get_status');
    });
    await waitText(page, '.topbar p', 'Codex 已完成最新回复');
    expect(await page.getAttribute('.state-pill', 'class')).toBe('state-pill state-completed');
    expect(await count(page, 'get_status')).toBe(1);
    expect(await callsOf(page, 'plugin:event|listen')).toEqual([
      { cmd: 'plugin:event|listen', args: { event: 'status', target: { kind: 'Any' } } },
    ]);
    await page.context().close();
  });

  it('shows checking placeholders before the integrations answer, and the Serial fallbacks', async () => {
    const page = await openApp({ hold: ['get_runtime_integrations'] });
    expect(await texts(page, '.sidebar .runtime-card small')).toEqual(['检查中', '检查中', '检查中']);
    expect(await page.$eval('.sidebar .runtime-status', (e) => e.className)).toBe(
      'runtime-status status-unknown actions-bottom',
    );
    expect(await textOf(page, '.sidebar .runtime-status p')).toBe('正在检测 Runtime Hook 配置');
    expect(await textOf(page, '.sidebar .runtime-status-badge')).toBe('未知');
    expect(await texts(page, '.sidebar .runtime-status-actions button')).toEqual(['重新检测']);
    expect(await textOf(page, '.meta-list code')).toBe('no device');
    await fake(page, () => window.__fake.setSerial({ connected: true }));
    await waitText(page, '.meta-list code', '已连接');
    await fake(page, () => window.__fake.setSerial({}));
    await waitText(page, '.meta-list code', '未连接');
    await fake(page, () => window.__fake.release('get_runtime_integrations'));
    await waitText(page, '.sidebar .runtime-card:nth-child(3) small', '需要设置');
    expect(await texts(page, '.sidebar .runtime-card small')).toEqual(['已配置', '已配置', '需要设置']);
    await page.context().close();
  });

  it('sets a state by hand and resets the animations to the defaults', async () => {
    const page = await openApp();
    await page.click('.state-grid button:has-text("离线")');
    await waitText(page, '.topbar p', 'Codex 离线');
    expect(await textOf(page, '.state-grid button.active')).toBe('离线');
    expect(await page.getAttribute('.state-pill', 'class')).toBe('state-pill state-offline');
    expect(await callsOf(page, 'set_manual_state')).toEqual([{ cmd: 'set_manual_state', args: { state: 'offline' } }]);

    await page.click('.animation-row:nth-child(6) .light-toggle.red');
    await page.click('.animation-row:nth-child(6) .light-toggle.yellow');
    expect(await page.$$eval('.traffic-preview .dot', (d) => d.map((e) => e.className))).toEqual([
      'dot red on',
      'dot yellow',
      'dot green',
    ]);
    await page.click('.actions button:has-text("重置")');
    await page.waitForFunction(
      () => document.querySelector('.animation-row:nth-child(6) .light-toggle.yellow').classList.contains('on'),
      null,
      { timeout: WAIT },
    );
    expect(await callsOf(page, 'reset_animation_config')).toEqual([{ cmd: 'reset_animation_config', args: {} }]);
    await page.context().close();
  });

  it('keeps unsaved edits through a delivery and drops them on an agent selection', async () => {
    const page = await openApp();
    await page.selectOption('.animation-row:nth-child(3) select', 'pulse');
    await fake(page, () => {
      Object.assign(window.__fake.app, { state: 'waiting', message: 'Codex 正在等待' });
      window.__fake.setSerial({ connected: true, path: '/dev/ttyACM0', deviceId: 'dev-x' });
    });
    await waitText(page, '.topbar p', 'Codex 正在等待');
    expect(await textOf(page, '.state-pill')).toBe('等待');
    expect(await textOf(page, '.meta-list code')).toBe('/dev/ttyACM0');
    expect(await page.inputValue('.animation-row:nth-child(3) select')).toBe('pulse');
    expect(await page.inputValue('.animation-row:nth-child(3) input')).toBe('1200');
    // The preview follows the editor's copy, not the stored one.
    expect(await page.getAttribute('.traffic-preview', 'class')).toBe('traffic-preview pulse');

    await page.click('.sidebar .runtime-card.active');
    await page.waitForFunction(
      () => document.querySelector('.animation-row:nth-child(3) select').value === 'solid',
      null,
      { timeout: WAIT },
    );
    expect(await callsOf(page, 'set_active_agent')).toEqual([{ cmd: 'set_active_agent', args: { agent: 'codex' } }]);
    expect(await page.$('.animation-row:nth-child(3) input')).toBeNull();
    await page.context().close();
  });

  it('shows the text of a failed Save, keeps the edits and clears the text on the next Save', async () => {
    const page = await openApp();
    await fake(page, () => {
      window.__fake.app.writeError = 'Permission denied (os error 13)';
    });
    await page.fill('.animation-row:nth-child(2) input', '3000');
    await page.click('.actions button:has-text("保存")');
    await waitText(page, '.editor-panel .error-text', 'Permission denied (os error 13)');
    expect(await page.inputValue('.animation-row:nth-child(2) input')).toBe('3000');
    expect(await textOf(page, '.editor-panel .actions button')).toBe('保存');

    // A delivery while the edits are unsaved leaves them in place.
    await fake(page, () => window.__fake.emit());
    await settle(page);
    expect(await page.inputValue('.animation-row:nth-child(2) input')).toBe('3000');

    await fake(page, () => {
      window.__fake.app.writeError = null;
    });
    await page.click('.actions button:has-text("保存")');
    // The text goes as the Save starts; the fake has stored the config once it answered.
    await page.waitForFunction(() => !document.querySelector('.editor-panel .error-text'), null, { timeout: WAIT });
    await waitSettled(page, 'save_animation_config', 2);
    const saves = await callsOf(page, 'save_animation_config');
    expect(saves).toHaveLength(2);
    expect(saves[1].args.config.animations.working).toEqual({
      type: 'pulse',
      intervalMs: 3000,
      lights: { red: 1, yellow: 0, green: 0 },
    });
    expect(await fake(page, () => window.__fake.app.config.deviceAnimationConfig.animations.working.intervalMs)).toBe(3000);
    await page.context().close();
  });

  it('scans once at start, activates another device without extra scans, then scans on a real change', async () => {
    const page = await openApp({ serial: LINK_A, activeDeviceId: 'dev-a', devices: [DEV_A, DEV_B, DEV_C] });
    await page.waitForSelector('.device-row', { timeout: WAIT });
    expect(await count(page, 'list_usb_devices')).toBe(1);
    expect(await texts(page, '.device-row .device-name')).toEqual(['Desk Light', 'dev-b', '未知 USB 串口设备']);
    expect(await texts(page, '.device-row small')).toEqual([
      '已安装 / esp32 / FW 2.1.0 / 已激活',
      '兼容 / esp32c3',
      '不支持 / unknown',
    ]);
    const buttons = () =>
      page.$$eval('.device-row .device-state', (b) => b.map((e) => [e.textContent, e.disabled, e.className]));
    expect(await buttons()).toEqual([
      ['激活', true, 'device-state active'],
      ['切换', false, 'device-state'],
      ['切换', true, 'device-state'],
    ]);

    // Deliveries that differ only in `error` start no scan.
    await fake(page, (l) => window.__fake.setSerial({ ...l, error: 'write timed out' }), LINK_A);
    await fake(page, (l) => window.__fake.setSerial({ ...l, error: 'again' }), LINK_A);
    await settle(page);
    expect(await count(page, 'list_usb_devices')).toBe(1);

    await page.click('.device-row:nth-child(2) .device-state');
    await page.waitForFunction(
      () => document.querySelector('.device-row:nth-child(2) .device-state').textContent === '激活',
      null,
      { timeout: WAIT },
    );
    expect(await callsOf(page, 'set_active_device_id')).toEqual([
      { cmd: 'set_active_device_id', args: { deviceId: 'dev-b' } },
    ]);
    await fake(page, () => window.__fake.setSerial({ error: 'active device changed; reconnecting' }));
    await waitText(page, '.meta-list code', 'active device changed; reconnecting');
    await fake(page, (l) => window.__fake.setSerial(l), LINK_B);
    await waitText(page, '.meta-list code', '/dev/ttyUSB1');
    await settle(page);
    expect(await count(page, 'list_usb_devices')).toBe(1);

    await fake(page, () => window.__fake.setSerial({ error: 'serial device disconnected' }));
    await waitText(page, '.meta-list code', 'serial device disconnected');
    await settle(page);
    expect(await count(page, 'list_usb_devices')).toBe(2);
    await page.context().close();
  });

  it('scans by hand with the button busy while the scan runs', async () => {
    const page = await openApp({ devices: [DEV_B], hold: ['list_usb_devices'] });
    expect(await textOf(page, '.empty-text')).toBe('还没有扫描到设备');
    await page.click('.sidebar .panel:nth-child(2) .panel-header button');
    await waitText(page, '.sidebar .panel:nth-child(2) .panel-header button', '扫描中');
    expect(await page.isDisabled('.sidebar .panel:nth-child(2) .panel-header button')).toBe(true);
    await fake(page, () => window.__fake.release('list_usb_devices'));
    await waitText(page, '.sidebar .panel:nth-child(2) .panel-header button', '扫描');
    expect(await texts(page, '.device-row code')).toEqual(['/dev/ttyUSB1']);
    await page.context().close();
  });

  it('leads through onboarding to 进入应用 with the personalised prompt', async () => {
    const hookPath = '/opt/Pellora Light.app/Contents/Resources/hooks/pellora-hook';
    const page = await openApp(
      { integrations: unconfigured(hookPath) },
      {
        beforeGoto: (p) => p.route('**/onboarding/codex-app-trust.png', (r) => r.fulfill({ status: 404, body: '' })),
      },
    );
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
    await page.waitForSelector('.onboarding-layer', { timeout: WAIT });
    expect(await page.getAttribute('main', 'class')).toBe('app-shell app-shell-onboarding');
    const stepClasses = () => page.$$eval('.onboarding-step', (s) => s.map((e) => e.className));
    expect(await stepClasses()).toEqual(['onboarding-step active', 'onboarding-step', 'onboarding-step']);
    expect(await texts(page, '.onboarding-panel .runtime-card small')).toEqual(['需要设置', '需要设置', '需要设置']);
    expect(await texts(page, '.onboarding-panel .runtime-status-actions button')).toEqual(['安装引导', '重新检测']);

    await page.click('.onboarding-panel .runtime-status-actions button:has-text("安装引导")');
    await waitText(page, '.setup-header h3', 'Codex 安装引导');
    expect(await stepClasses()).toEqual(['onboarding-step done', 'onboarding-step active', 'onboarding-step']);
    expect(await texts(page, '.setup-steps li')).toEqual(['复制 Prompt', '粘贴到 Codex Agent 并发送执行', '重启 Codex', '信任 Hooks']);
    expect(await textOf(page, '.setup-paths code')).toBe('~/.codex/config.toml');
    await page.click('.setup-prompt-header button');
    await waitText(page, '.setup-prompt-header button', '已复制');
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    expect(copied).toContain(`'${hookPath}' codex`);
    expect(copied).not.toContain('/Applications/Pellora Light.app');
    expect(copied).toBe(await page.$eval('.setup-prompt', (e) => e.textContent));

    await page.click('.runtime-setup .actions button:has-text("下一步")');
    await waitText(page, '.finish-step h3', '重启并检测');
    expect(await stepClasses()).toEqual(['onboarding-step done', 'onboarding-step done', 'onboarding-step active']);
    expect(await textOf(page, '.finish-step > p')).toBe('重启 Codex，然后回到这里检测是否已识别 Hooks。');
    await page.waitForFunction(() => document.querySelector('img.trust-image')?.naturalWidth > 0, null, { timeout: WAIT });
    expect(await page.getAttribute('img.trust-image', 'src')).toBe('/onboarding/codex-vscode-trust.png');
    await page.waitForSelector('.trust-image-missing', { timeout: WAIT });
    expect(await texts(page, '.trust-image-missing code')).toEqual(['/onboarding/codex-app-trust.png']);
    expect(await textOf(page, '.recheck-result')).toBe('重启 IDE 后，点击重新检测确认 Hook 配置。');

    await fake(page, () => window.__fake.hold('get_runtime_integrations'));
    await page.click('.finish-step .actions button:has-text("重新检测")');
    await waitText(page, '.recheck-result', '正在检测 Hook 配置...');
    expect(await page.isDisabled('.finish-step .actions button:has-text("检查中")')).toBe(true);
    await fake(page, () => window.__fake.release('get_runtime_integrations'));
    await waitText(page, '.recheck-result', '仍未检测到 Hooks。请返回 Prompt，让 IDE Agent 重新安装。');
    expect(await page.getAttribute('.recheck-result', 'class')).toBe('recheck-result result-needsSetup');
    expect(await texts(page, '.finish-step .actions button')).toEqual(['上一步', '重新检测']);

    await fake(page, () => {
      const r = window.__fake.app.integrations[1];
      Object.assign(r, { configured: true, status: 'configured', message: '已在配置中找到 Hook 命令' });
    });
    await page.click('.finish-step .actions button:has-text("重新检测")');
    await waitText(page, '.recheck-result', '已检测到 Hooks，可以进入应用。');
    expect(await texts(page, '.finish-step .actions button')).toEqual(['上一步', '重新检测', '进入应用']);
    await page.click('.finish-step .actions button:has-text("进入应用")');
    await page.waitForFunction(() => !document.querySelector('.onboarding-layer'), null, { timeout: WAIT });
    expect(await page.getAttribute('main', 'class')).toBe('app-shell');
    await page.context().close();
  });

  it('closes the self-shown overlay when a re-check finds any agent configured, and skips for good', async () => {
    const page = await openApp({ integrations: unconfigured() });
    await page.waitForSelector('.onboarding-layer', { timeout: WAIT });
    await fake(page, () => Object.assign(window.__fake.app.integrations[2], {
        configured: true,
        status: 'configured',
        message: '已在配置中找到 Hook 命令',
      }));
    await page.click('.onboarding-panel .runtime-status-actions button:has-text("重新检测")');
    await page.waitForFunction(() => !document.querySelector('.onboarding-layer'), null, { timeout: WAIT });

    // The sidebar's guide opens the overlay at step 2 for the active agent; 跳过 closes it.
    await page.click('.sidebar .runtime-status-actions button:has-text("安装引导")');
    await waitText(page, '.setup-header h3', 'Codex 安装引导');
    await page.click('.onboarding-skip');
    await page.waitForFunction(() => !document.querySelector('.onboarding-layer'), null, { timeout: WAIT });
    await fake(page, () => Object.assign(window.__fake.app.integrations[2], {
        configured: false,
        status: 'needsSetup',
        message: '配置中未找到 Hook 命令',
      }));
    await page.click('.sidebar .runtime-status-actions button:has-text("重新检测")');
    await waitText(page, '.sidebar .runtime-card:nth-child(3) small', '需要设置');
    expect(await page.$('.onboarding-layer')).toBeNull();
    await page.context().close();
  });

  it('finds an update, downloads it in four chunks with progress and restarts', async () => {
    const page = await openApp({
      update: { rid: 7, currentVersion: '0.1.11', version: '0.2.0', date: '2026-12-01T00:00:00+00:00', body: 'notes' },
    });
    await waitText(page, '.update-button', '更新');
    expect(await page.getAttribute('.update-button', 'class')).toBe('update-button update-available');
    expect(await texts(page, '.version-list dd')).toEqual(['0.1.11', '0.2.0']);
    await page.evaluate(() => {
      window.__widths = [];
      new MutationObserver(() => {
        const bar = document.querySelector('.update-progress > div');
        const w = bar?.style.width;
        if (w && window.__widths.at(-1) !== w) window.__widths.push(w);
      }).observe(document.body, { subtree: true, childList: true, attributes: true });
    });
    await page.click('.update-button');
    await waitText(page, '.update-button', '下载中');
    expect(await page.isDisabled('.update-button')).toBe(true);
    await waitText(page, '.update-button', '重启中', 8000);
    expect(await page.getAttribute('.update-button', 'class')).toBe('update-button update-ready');
    expect(await page.evaluate(() => window.__widths)).toEqual(['0%', '25%', '50%', '75%', '100%']);
    expect(await page.$('.update-progress')).toBeNull();
    const downloads = await callsOf(page, 'plugin:updater|download_and_install');
    expect(downloads).toHaveLength(1);
    expect(downloads[0].args.rid).toBe(7);
    expect(downloads[0].args.onEvent).toMatch(/^__CHANNEL__:\d+$/);
    await page.waitForFunction(() => window.__fake.count('plugin:process|restart') === 1, null, { timeout: WAIT });
    expect(await count(page, 'plugin:updater|check')).toBe(1);
    await page.context().close();
  });

  it('shows no progress bar for a download without a reported length', async () => {
    const page = await openApp({
      update: { rid: 2, currentVersion: '0.1.11', version: '0.2.0' },
      download: { contentLength: null, chunks: [1000, 1000], delayMs: 400 },
    });
    await waitText(page, '.update-button', '更新');
    await page.click('.update-button');
    await waitText(page, '.update-button', '下载中');
    await page.waitForTimeout(500);
    expect(await page.$('.update-progress')).toBeNull();
    await waitText(page, '.update-button', '重启中', 8000);
    await page.context().close();
  });

  it('words a failed check and checks again every twelve hours', async () => {
    const page = await openApp(
      { checkError: 'Could not fetch a valid release JSON from the remote' },
      { beforeGoto: (p) => p.clock.install() },
    );
    await waitText(page, '.status-panel-row .error-text', '无法获取有效的更新信息');
    expect(await page.$('.update-button')).toBeNull();
    await fake(page, () => {
      window.__fake.app.checkError = 'network is down';
    });
    await page.clock.fastForward(43_199_000);
    expect(await count(page, 'plugin:updater|check')).toBe(1);
    await page.clock.fastForward(2_000);
    await waitText(page, '.status-panel-row .error-text', 'network is down');
    expect(await count(page, 'plugin:updater|check')).toBe(2);
    await page.context().close();
  });
});

describe('layout', () => {
  it.each([
    [1120, 760],
    [900, 680],
  ])('holds both columns and the three-panel row at %ix%i', async (width, height) => {
    mkdirSync(SHOTS, { recursive: true });
    const page = await openApp(
      { serial: LINK_A, activeDeviceId: 'dev-a', devices: [DEV_A, DEV_B], update: { rid: 1, currentVersion: '0.1.11', version: '0.2.0' } },
      { viewport: { width, height } },
    );
    await page.waitForSelector('.device-row', { timeout: WAIT });
    await waitText(page, '.update-button', '更新');
    const box = (sel) => page.$$eval(sel, (els) => els.map((e) => e.getBoundingClientRect().toJSON()));
    const [sidebar] = await box('.sidebar');
    const [workspace] = await box('.workspace');
    expect(sidebar.width).toBe(310);
    expect(workspace.left).toBeGreaterThanOrEqual(sidebar.right);
    const row = await box('.status-panel-row > .panel');
    expect(row).toHaveLength(3);
    expect(new Set(row.map((r) => r.top)).size).toBe(1);
    const overflow = await page.evaluate(() =>
      [...document.querySelectorAll('.panel, .animation-row')].filter((e) => e.scrollWidth > e.clientWidth).length,
    );
    expect(overflow).toBe(0);
    expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBe(width);
    await page.screenshot({ path: `${SHOTS}ready-${width}x${height}.png` });

    await fake(page, () => {
      for (const r of window.__fake.app.integrations) {
        Object.assign(r, { configured: false, status: 'needsSetup', message: '配置中未找到 Hook 命令' });
      }
    });
    await page.click('.sidebar .runtime-status-actions button:has-text("重新检测")');
    await page.waitForSelector('.onboarding-layer', { timeout: WAIT });
    const [card] = await box('.onboarding-card');
    expect(card.bottom).toBeLessThanOrEqual(height);
    await page.screenshot({ path: `${SHOTS}onboarding-${width}x${height}.png` });
    await page.click('.onboarding-panel .runtime-status-actions button:has-text("安装引导")');
    await page.waitForSelector('.setup-prompt', { timeout: WAIT });
    // The guide fills the card's full height; the skip button stays clear of the card.
    const [skip] = await box('.onboarding-skip');
    const [guideCard] = await box('.onboarding-card');
    expect(skip.left >= guideCard.right || skip.bottom <= guideCard.top).toBe(true);
    await page.screenshot({ path: `${SHOTS}onboarding-guide-${width}x${height}.png` });
    await page.context().close();
  });
});
