import { Panel } from './common.jsx';
import { APP_VERSION } from '../lib/tables.js';

const BUTTON_TEXT = { available: '更新', downloading: '下载中', ready: '重启中' };

export function UpdateButton({ update, onClick }) {
  const text = BUTTON_TEXT[update.state];
  if (!text) return null;
  return (
    <button
      type="button"
      className={`update-button update-${update.state}`}
      disabled={update.state === 'downloading'}
      onClick={onClick}
    >
      {text}
    </button>
  );
}

export function UpdatePanel({ update, onCheck }) {
  const busy = update.state === 'checking' || update.state === 'downloading';
  const showProgress = update.state === 'downloading' && update.progress != null;
  return (
    <Panel
      title="更新"
      action={
        <button type="button" disabled={busy} onClick={onCheck}>
          {update.state === 'checking' ? '检查中' : '检查'}
        </button>
      }
    >
      <dl className="version-list">
        <div>
          <dt>当前版本</dt>
          <dd>{update.currentVersion ?? APP_VERSION}</dd>
        </div>
        <div>
          <dt>最新版本</dt>
          <dd>{update.version ?? update.currentVersion ?? APP_VERSION}</dd>
        </div>
      </dl>
      {showProgress && (
        <div className="update-progress">
          <div style={{ width: `${update.progress}%` }} />
        </div>
      )}
      {update.note && <p className="update-note">{update.note}</p>}
      {update.error && <p className="error-text">{update.error}</p>}
    </Panel>
  );
}
