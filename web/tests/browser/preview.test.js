// The built page opened in a plain browser: no bridge object, commands emulated.
import { describe, expect, it } from 'vitest';
import { textOf, texts, waitText, withServedPage } from './support.js';

let server;
let browser;
withServedPage((served) => ({ server, browser } = served));

const appStatus = {
  activeAgent: 'claude-code',
  config: {
    activeAgent: 'claude-code',
    deviceAnimationConfig: {
      animations: {
        idle: { lights: { green: 1, red: 0, yellow: 0 }, type: 'solid' },
        working: { intervalMs: 800, lights: { green: 0, red: 1, yellow: 1 }, type: 'pulse' },
      },
      protocolVersion: 1,
    },
    serialDevices: { activeDeviceId: null, allowList: [], devices: {} },
  },
  message: 'Claude Code 正在工作',
  serial: { boardType: null, connected: false, deviceId: null, error: null, firmwareVersion: null, path: null },
  serviceUrl: 'http://127.0.0.1:3218',
  state: 'working',
  updatedAt: '2026-01-01T00:00:00+00:00',
  version: 1,
};

// The local interface is played by the test, so a real app on this machine cannot interfere.
async function openPage({ stateBody = null } = {}) {
  const page = await browser.newPage({ viewport: { width: 1120, height: 760 } });
  page.setDefaultTimeout(8000);
  const stateRequests = [];
  await page.route('http://127.0.0.1:3218/**', (route) => {
    stateRequests.push(route.request().url());
    if (!stateBody) return route.abort('connectionrefused');
    return route.fulfill({
      status: 200,
      contentType: 'application/json',
      headers: { 'access-control-allow-origin': '*' },
      body: JSON.stringify(stateBody),
    });
  });
  await page.goto(server.url);
  await page.waitForSelector('.app-shell', { timeout: 5000 });
  return { page, stateRequests };
}

describe('browser preview', () => {
  it('without a running app shows the preview status and the default animations', async () => {
    const { page, stateRequests } = await openPage();
    expect(await textOf(page, '.topbar p')).toBe('codex idle');
    expect(await textOf(page, '.state-pill')).toBe('空闲');
    expect(await page.getAttribute('.state-pill', 'class')).toBe('state-pill state-idle');
    expect(await textOf(page, '.meta-list code')).toBe('browser preview');
    expect(await textOf(page, '.device-list .empty-text')).toBe('还没有扫描到设备');
    expect(await page.$('.onboarding-layer')).toBeNull();
    expect(await texts(page, '.sidebar .runtime-card small')).toEqual(['需要设置', '已配置', '需要设置']);
    expect(await page.getAttribute('.sidebar .runtime-card.active img', 'src')).toBe('/ide-icons/codex.svg');
    expect(await page.$eval('.sidebar .runtime-status', (e) => e.className)).toBe(
      'runtime-status status-configured actions-bottom',
    );
    expect(await texts(page, '.animation-row .state-label')).toEqual(['空闲', '工作中', '等待', '已完成', '错误', '离线']);
    expect(await page.$$eval('.animation-row select', (s) => s.map((e) => e.value))).toEqual([
      'cycle',
      'pulse',
      'solid',
      'solid',
      'solid',
      'solid',
    ]);
    expect(await page.$$eval('.animation-row input', (s) => s.map((e) => e.value))).toEqual(['500', '1200']);
    expect(await page.getAttribute('.traffic-preview', 'class')).toBe('traffic-preview cycle');
    expect(await page.$$eval('.traffic-preview .dot', (d) => d.map((e) => e.className))).toEqual([
      'dot red on',
      'dot yellow',
      'dot green',
    ]);
    expect(stateRequests).toEqual(['http://127.0.0.1:3218/state']);
    await page.close();
  });

  it('checking for updates is up to date at once', async () => {
    const { page } = await openPage();
    await page.click('.status-panel-row .panel:nth-child(3) .panel-header button');
    expect(await texts(page, '.version-list dd')).toEqual(['0.1.11', '0.1.11']);
    expect(await page.$('.update-button')).toBeNull();
    await page.close();
  });

  it('shows the real status when /state answers, then codex for emulated changes', async () => {
    const { page } = await openPage({ stateBody: appStatus });
    expect(await textOf(page, '.topbar p')).toBe('Claude Code 正在工作');
    expect(await page.getAttribute('.traffic-preview', 'class')).toBe('traffic-preview pulse');
    await page.click('.state-grid button:has-text("错误")');
    await waitText(page, '.topbar p', 'codex error');
    expect(await page.getAttribute('.sidebar .runtime-card.active img', 'src')).toBe('/ide-icons/codex.svg');
    expect(await page.getAttribute('.state-grid button.active', 'class')).toBe('active');
    expect(await textOf(page, '.state-grid button.active')).toBe('错误');
    await page.close();
  });

  it('keeps a saved animation for later preview statuses', async () => {
    const { page } = await openPage();
    await page.selectOption('.animation-row:nth-child(3) select', 'pulse');
    await page.fill('.animation-row:nth-child(3) input', '2500');
    await page.click('.actions button:has-text("保存")');
    await page.click('.state-grid button:has-text("等待")');
    await waitText(page, '.topbar p', 'codex waiting');
    expect(await page.getAttribute('.traffic-preview', 'class')).toBe('traffic-preview pulse');
    expect(await page.inputValue('.animation-row:nth-child(3) input')).toBe('2500');
    await page.click('.actions button:has-text("重置")');
    await page.waitForTimeout(200);
    expect(await page.inputValue('.animation-row:nth-child(3) input')).toBe('2500');
    await page.close();
  });

  it('switches agents through the emulation and copies a prompt', async () => {
    const { page } = await openPage();
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
    await page.click('.sidebar .runtime-card:has-text("Cursor IDE")');
    await waitText(page, '.topbar p', 'cursor-ide idle');
    // Cursor needs setup in the fixed reports, so its install guide opens from the sidebar.
    await page.click('.sidebar .runtime-status-actions button:has-text("安装引导")');
    await waitText(page, '.setup-header h3', 'Cursor IDE 安装引导');
    await page.click('.setup-prompt-header button');
    await waitText(page, '.setup-prompt-header button', '已复制');
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    expect(copied.startsWith('# Cursor IDE Hooks Install Prompt\n')).toBe(true);
    await waitText(page, '.setup-prompt-header button', '复制 Prompt', 4000);
    await page.close();
  });
});
