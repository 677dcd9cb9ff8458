export function stepShown(stage, guideAgent) {
  if (stage === 'finish') return 3;
  return guideAgent ? 2 : 1;
}

export function overlayVisible({ guideOpen, dismissed, integrations, stage }) {
  if (guideOpen) return true;
  if (dismissed) return false;
  const noneConfigured = integrations.length > 0 && !integrations.some((r) => r.configured === true);
  return noneConfigured || stage === 'finish';
}

export function recheckState(report) {
  if (!report) return 'unknown';
  if (report.configured === true) return 'configured';
  return report.status;
}

export function hooksFound(checkState, report) {
  return checkState === 'configured' || report?.configured === true;
}

export function recheckText(checkState, report) {
  if (checkState === 'checking') return '正在检测 Hook 配置...';
  if (checkState === 'needsSetup' || checkState === 'unknown') {
    return '仍未检测到 Hooks。请返回 Prompt，让 IDE Agent 重新安装。';
  }
  if (hooksFound(checkState, report)) return '已检测到 Hooks，可以进入应用。';
  return '重启 IDE 后，点击重新检测确认 Hook 配置。';
}
