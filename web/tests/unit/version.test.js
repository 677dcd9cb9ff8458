import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { describe, expect, it } from 'vitest';

const webDir = fileURLToPath(new URL('../..', import.meta.url));
const packageVersion = JSON.parse(readFileSync(join(webDir, 'package.json'))).version;

// The page's script as the build makes it when handed `version` (none: package.json's).
async function builtScript(version) {
  const out = mkdtempSync(join(tmpdir(), 'pellora-web-'));
  const saved = process.env.PELLORA_APP_VERSION;
  try {
    if (version === undefined) delete process.env.PELLORA_APP_VERSION;
    else process.env.PELLORA_APP_VERSION = version;
    await build({ root: webDir, logLevel: 'silent', build: { outDir: out, emptyOutDir: true } });
    const assets = join(out, 'assets');
    return readdirSync(assets)
      .filter((name) => name.endsWith('.js'))
      .map((name) => readFileSync(join(assets, name), 'utf8'))
      .join('\n');
  } finally {
    if (saved === undefined) delete process.env.PELLORA_APP_VERSION;
    else process.env.PELLORA_APP_VERSION = saved;
    rmSync(out, { recursive: true, force: true });
  }
}

describe('the version the page falls back to', () => {
  it('is the one the build hands over, else package.json\'s', async () => {
    const cases = [
      ['7.8.9-check.1', '7.8.9-check.1'],
      [undefined, packageVersion],
    ];
    for (const [handed, shown] of cases) {
      const script = await builtScript(handed);
      expect(script).toContain(`"${shown}"`);
      if (handed) expect(script).not.toContain(`"${packageVersion}"`);
    }
  }, 120000);
});
