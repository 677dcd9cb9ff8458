// Draws the two illustrations of the Codex trust guide as PNGs under public/onboarding/.
// They are our own mock-ups of the review banner each card describes, rendered by Chromium.
// Run once after changing them: node scripts/draw-onboarding-images.mjs
import { fileURLToPath } from 'node:url';
import { launchBrowser } from '../tests/browser/support.js';

const out = (name) => fileURLToPath(new URL(`../public/onboarding/${name}`, import.meta.url));

const base = `
  * { box-sizing: border-box; }
  body { margin: 0; width: 640px; height: 360px; font: 13px/1.4 "DejaVu Sans", "Noto Sans CJK SC", sans-serif; }
  .btn { display: inline-block; padding: 4px 10px; border-radius: 4px; font-size: 12px; }
`;

const vscode = `
<style>${base}
  body { background: #1e1e1e; color: #cccccc; display: grid; grid-template-columns: 44px 1fr; }
  .bar { background: #333333; }
  .bar i { display: block; width: 22px; height: 22px; margin: 12px 11px; border-radius: 4px; background: #5a5a5a; }
  .bar i.on { background: #d7d7d7; }
  .side { display: flex; flex-direction: column; padding: 14px 16px; gap: 10px; }
  .title { font-weight: bold; color: #ffffff; letter-spacing: .04em; font-size: 11px; }
  .msg { background: #252526; border-radius: 6px; padding: 10px 12px; color: #9d9d9d; }
  .grow { flex: 1; }
  .banner { background: #2d2a1e; border: 1px solid #c9a227; border-radius: 6px; padding: 10px 12px; display: flex; align-items: center; gap: 10px; }
  .banner b { color: #f2d98b; }
  .banner span { flex: 1; }
  .primary { background: #0e639c; color: #fff; }
  .secondary { background: #3a3d41; color: #fff; }
  .input { background: #3c3c3c; border: 1px solid #555; border-radius: 6px; padding: 10px 12px; color: #8a8a8a; }
</style>
<div class="bar"><i class="on"></i><i></i><i></i><i></i></div>
<div class="side">
  <div class="title">CODEX</div>
  <div class="msg">New chat</div>
  <div class="grow"></div>
  <div class="banner"><span><b>New hooks need review.</b> 12 hooks were added and will not run until you trust them.</span>
    <span class="btn primary" style="flex:none">Trust all</span><span class="btn secondary" style="flex:none">Review hooks</span></div>
  <div class="input">Ask Codex to do anything</div>
</div>`;

const appShot = `
<style>${base}
  body { background: #f7f7f8; color: #222; display: grid; grid-template-columns: 160px 1fr; }
  .nav { background: #ececef; padding: 16px 12px; display: flex; flex-direction: column; gap: 8px; }
  .nav div { padding: 6px 8px; border-radius: 6px; color: #555; }
  .nav .on { background: #dcdce2; color: #111; }
  .main { display: flex; flex-direction: column; padding: 22px 26px; gap: 12px; }
  h1 { margin: 0; font-size: 18px; }
  .grow { flex: 1; }
  .banner { border: 3px solid #e0342b; border-radius: 8px; background: #fff; padding: 10px 12px; display: flex; align-items: center; gap: 10px; }
  .banner span { flex: 1; }
  .banner .btn { flex: none; }
  .primary { background: #111; color: #fff; }
  .secondary { background: #e6e6ea; color: #111; }
  .input { background: #fff; border: 1px solid #d4d4d8; border-radius: 10px; padding: 12px; color: #999; }
</style>
<div class="nav"><div class="on">新对话</div><div>自动化</div><div>设置</div><div>Hooks</div></div>
<div class="main">
  <h1>新对话</h1>
  <div class="grow"></div>
  <div class="banner"><span><b>新的 hooks 需要审核</b>：新安装的 hooks 在信任之前不会运行。</span>
    <span class="btn primary">Trust</span><span class="btn secondary">Review</span></div>
  <div class="input">向 Codex 提问</div>
</div>`;

const browser = await launchBrowser();
const page = await browser.newPage({ viewport: { width: 640, height: 360 } });
for (const [name, html] of [
  ['codex-vscode-trust.png', vscode],
  ['codex-app-trust.png', appShot],
]) {
  await page.setContent(html);
  await page.screenshot({ path: out(name) });
}
await browser.close();
