import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { afterAll, beforeAll } from 'vitest';

export const DIST = fileURLToPath(new URL('../../dist/', import.meta.url));
export const FAKE_BRIDGE = fileURLToPath(new URL('./fake-bridge.js', import.meta.url));

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

// Serves the built page the way the app's asset table does: unknown paths get the shell.
export async function serveDist(root = DIST) {
  const server = createServer(async (req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const wanted = path.normalize(path.join(root, urlPath === '/' ? 'index.html' : urlPath));
    let file = wanted.startsWith(root) ? wanted : path.join(root, 'index.html');
    let body;
    try {
      body = await readFile(file);
    } catch {
      file = path.join(root, 'index.html');
      body = await readFile(file);
    }
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(r)) };
}

function chromiumPath() {
  return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
}

export function launchBrowser() {
  const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
  return chromium.launch({ executablePath: chromiumPath(), args, headless: true, timeout: 30000 });
}

// The built page served on loopback and one browser, for all the tests of a file; `use` gets both
// once they are up.
export function withServedPage(use) {
  let served = {};
  beforeAll(async () => {
    served = { server: await serveDist(), browser: await launchBrowser() };
    use(served);
  });
  afterAll(async () => {
    await served.browser?.close();
    await served.server?.close();
  });
}

export const WAIT = 5000;

export async function textOf(page, selector) {
  await page.waitForSelector(selector, { timeout: WAIT });
  return (await page.textContent(selector)).trim();
}

// Waits until the element's text equals `expected`; fails after a bound with what it saw.
export async function waitText(page, selector, expected, timeout = WAIT) {
  try {
    await page.waitForFunction(
      ([sel, want]) => document.querySelector(sel)?.textContent.trim() === want,
      [selector, expected],
      { timeout },
    );
  } catch {
    const seen = await page.evaluate((sel) => document.querySelector(sel)?.textContent ?? null, selector);
    throw new Error(`${selector}: expected ${JSON.stringify(expected)}, saw ${JSON.stringify(seen)}`);
  }
}

export async function texts(page, selector) {
  return page.$$eval(selector, (els) => els.map((e) => e.textContent.trim()));
}

// A page of the built app with the fake bridge playing the app; `setup` becomes window.__FAKE_SETUP__.
export async function openInApp(browser, url, setup = {}, { viewport = { width: 1120, height: 760 }, beforeGoto } = {}) {
  const context = await browser.newContext({ viewport });
  context.setDefaultTimeout(8000);
  const page = await context.newPage();
  await page.addInitScript((s) => {
    window.__FAKE_SETUP__ = s;
  }, setup);
  await page.addInitScript({ path: FAKE_BRIDGE });
  if (beforeGoto) await beforeGoto(page);
  await page.goto(url);
  await page.waitForSelector('.app-shell', { timeout: WAIT });
  return page;
}

export const callsOf = (page, cmd) => page.evaluate((c) => window.__fake.calls.filter((x) => x.cmd === c), cmd);
export const countOf = (page, cmd) => page.evaluate((c) => window.__fake.count(c), cmd);

// Waits until the fake has answered `n` calls of `cmd`, successful or not.
export async function waitSettled(page, cmd, n = 1) {
  await page.waitForFunction(
    ([c, want]) => window.__fake.settled.filter((s) => s.cmd === c).length >= want,
    [cmd, n],
    { timeout: WAIT },
  );
}

// Runs the page's already queued tasks before a check that something did not happen: React renders
// a timer's state change in a task it posts to a message port, and posted tasks run in order.
export function flushTasks(page) {
  return page.evaluate(
    () =>
      new Promise((resolve) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve();
        channel.port2.postMessage(null);
      }),
  );
}
