import { describe, expect, it } from 'vitest';
import {
  INITIAL_UPDATE,
  checkStarted,
  downloadFinished,
  downloadProgress,
  downloadStarted,
  noUpdate,
  progressPercent,
  updateFailed,
  updateFound,
  wordUpdateError,
} from '../../src/lib/updates.js';

describe('update transitions', () => {
  it('runs check, found, download with progress and finish', () => {
    let u = checkStarted(INITIAL_UPDATE);
    expect(u.state).toBe('checking');
    u = updateFound(u, { currentVersion: '0.1.11', version: '0.2.0' });
    expect(u).toMatchObject({ state: 'available', currentVersion: '0.1.11', version: '0.2.0' });
    u = downloadStarted(u);
    expect(u).toMatchObject({ state: 'downloading', progress: 0, version: '0.2.0' });
    const seen = [];
    u = downloadProgress(u, 0, 2000000);
    seen.push(u.progress);
    for (let got = 500000; got <= 2000000; got += 500000) {
      u = downloadProgress(u, got, 2000000);
      seen.push(u.progress);
    }
    expect(seen).toEqual([0, 25, 50, 75, 100]);
    u = downloadFinished(u, { version: '0.2.0' });
    expect(u).toMatchObject({ state: 'ready', progress: 100, version: '0.2.0', currentVersion: '0.1.11' });
  });

  it('keeps the known running version when a found update reports none', () => {
    const u = updateFound({ state: 'checking', currentVersion: '0.1.11' }, { version: '0.3.0' });
    expect(u.currentVersion).toBe('0.1.11');
  });

  it('clears everything on no update and the error on a new check', () => {
    expect(noUpdate()).toEqual({ state: 'up-to-date' });
    const failed = updateFailed({ state: 'checking', version: '0.2.0' }, 'boom');
    expect(failed).toMatchObject({ state: 'error', error: 'boom', version: '0.2.0' });
    expect(checkStarted(failed).error).toBeUndefined();
    expect(checkStarted(failed).version).toBe('0.2.0');
  });

  it.each([
    [1, 3, 33],
    [2, 3, 67],
    [5, 4, 100],
    [10, 0, undefined],
    [10, undefined, undefined],
    [10, null, undefined],
  ])('progress %s of %s is %s', (got, total, expected) => {
    expect(progressPercent(got, total)).toBe(expected);
  });

  it('words the known failures and passes other texts on', () => {
    expect(wordUpdateError('x Could not fetch a valid release JSON from the remote y')).toBe('无法获取有效的更新信息');
    expect(wordUpdateError('Update restart failed: denied')).toBe('更新后重启失败');
    expect(
      wordUpdateError('Update restart failed; Could not fetch a valid release JSON from the remote'),
    ).toBe('无法获取有效的更新信息');
    expect(wordUpdateError('network down')).toBe('network down');
  });
});
