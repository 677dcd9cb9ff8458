import { createPreview } from './preview.js';

// Decided once, when the script loads: the app injects its bridge before any page script runs.
const bridge = typeof window !== 'undefined' ? window.__PELLORA_BRIDGE__ : undefined;
export const inApp = Boolean(bridge);

const preview = inApp ? null : createPreview();

export function invoke(cmd, args) {
  if (inApp) return bridge.invoke(cmd, args ?? {});
  return preview(cmd, args ?? {});
}

// Resolves with a function that releases the subscription.
export async function listenStatus(handler) {
  const unlisten = await bridge.listen('status', (event) => handler(event.payload));
  return unlisten;
}

export function checkForUpdate() {
  return bridge.invoke('plugin:updater|check', {});
}

export function downloadAndInstall(update, onEvent) {
  const channel = new bridge.Channel();
  channel.onmessage = onEvent;
  return bridge.invoke('plugin:updater|download_and_install', { rid: update.rid, onEvent: channel });
}

export function restartApp() {
  return bridge.invoke('plugin:process|restart', {});
}

// Async so that a web view without the clipboard API rejects instead of throwing.
export async function writeClipboard(text) {
  await navigator.clipboard.writeText(text);
}
