export const UPDATE_CHECK_INTERVAL_MS = 720 * 60 * 1000;

export const INITIAL_UPDATE = { state: 'idle' };

export function wordUpdateError(text) {
  const s = String(text);
  if (s.includes('Could not fetch a valid release JSON from the remote')) return '无法获取有效的更新信息';
  if (s.includes('Update restart failed')) return '更新后重启失败';
  return s;
}

// An install that could be neither finished nor undone (a disk that turned read-only) is committed:
// the next start finishes it, so the page offers the restart rather than a failure.
const COMPLETES_AT_NEXT_START = 'the update completes at the next start';

export function completesAtNextStart(text) {
  return String(text).includes(COMPLETES_AT_NEXT_START);
}

export function checkStarted(u) {
  return { ...u, state: 'checking', error: undefined, note: undefined };
}

export function updateFound(u, update) {
  return {
    state: 'available',
    currentVersion: update.currentVersion ?? u.currentVersion,
    version: update.version,
    progress: undefined,
    error: undefined,
  };
}

export function noUpdate() {
  return { state: 'up-to-date' };
}

export function downloadStarted(u) {
  return { ...u, state: 'downloading', progress: 0, error: undefined, note: undefined };
}

export function progressPercent(received, total) {
  if (total == null || !(total > 0)) return undefined;
  return Math.min(100, Math.round((received / total) * 100));
}

export function downloadProgress(u, received, total) {
  return { ...u, state: 'downloading', progress: progressPercent(received, total) };
}

export function downloadFinished(u, update) {
  return { ...u, state: 'ready', version: update?.version ?? u.version, progress: 100 };
}

export function updateFailed(u, text) {
  return { ...u, state: 'error', error: wordUpdateError(text), note: undefined };
}

export function installPending(u, update) {
  return { ...downloadFinished(u, update), error: undefined, note: '更新将在下次启动时完成，请重启' };
}
