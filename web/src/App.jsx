import { useEffect, useRef, useState } from 'react';
import {
  checkForUpdate,
  downloadAndInstall,
  inApp,
  invoke,
  listenStatus,
  restartApp,
  writeClipboard,
} from './lib/bridge.js';
import { AGENTS, agentEntry, reportFor, stateLabel } from './lib/tables.js';
import { serialFollowUp } from './lib/serial.js';
import {
  INITIAL_UPDATE,
  UPDATE_CHECK_INTERVAL_MS,
  checkStarted,
  completesAtNextStart,
  downloadFinished,
  downloadProgress,
  downloadStarted,
  installPending,
  noUpdate,
  updateFailed,
  updateFound,
} from './lib/updates.js';
import { overlayVisible, recheckState } from './lib/onboarding.js';
import { personalisedPrompt } from './lib/prompts.js';
import { Sidebar } from './components/Sidebar.jsx';
import { ManualTestPanel, LivePreviewPanel, EditorPanel } from './components/Workspace.jsx';
import { UpdateButton, UpdatePanel } from './components/Updates.jsx';
import { Onboarding } from './components/Onboarding.jsx';

const COPIED_MARKER_MS = 2000;

function errorText(error) {
  if (typeof error === 'string') return error;
  return error?.message ?? String(error);
}

export function App() {
  const [status, setStatus] = useState(null);
  const [editorConfig, setEditorConfig] = useState(null);
  const [editorError, setEditorError] = useState('');
  const [saving, setSaving] = useState(false);
  const [devices, setDevices] = useState([]);
  const [scanning, setScanning] = useState(false);
  const [integrations, setIntegrations] = useState([]);
  const [update, setUpdate] = useState(INITIAL_UPDATE);
  const [pendingUpdate, setPendingUpdate] = useState(null);
  const [guideAgent, setGuideAgent] = useState(null);
  const [copied, setCopied] = useState(null);
  const [stage, setStage] = useState('choose');
  const [checkState, setCheckState] = useState('idle');
  const [guideOpen, setGuideOpen] = useState(false);
  const [dismissed, setDismissed] = useState(false);

  // Kept out of rendered state: changing them must not redraw the page.
  const dirtyRef = useRef(false);
  const lastSerialRef = useRef(null);
  const pendingDeviceRef = useRef(null);

  function loadEditor(config) {
    dirtyRef.current = false;
    setEditorConfig(config);
    setEditorError('');
  }

  function scan() {
    setScanning(true);
    invoke('list_usb_devices')
      .then((list) => setDevices(list))
      .catch(() => {})
      .finally(() => setScanning(false));
  }

  function onStatusDelivery(payload) {
    setStatus(payload);
    const next = serialFollowUp(lastSerialRef.current, payload.serial, pendingDeviceRef.current);
    lastSerialRef.current = next.last;
    pendingDeviceRef.current = next.pending;
    if (next.scan) scan();
    if (!dirtyRef.current) loadEditor(payload.config?.deviceAnimationConfig ?? null);
  }

  function runUpdateCheck() {
    if (!inApp) {
      setUpdate(noUpdate());
      return;
    }
    setUpdate(checkStarted);
    checkForUpdate()
      .then((found) => {
        if (!found) {
          setPendingUpdate(null);
          setUpdate(noUpdate());
        } else {
          setPendingUpdate(found);
          setUpdate((u) => updateFound(u, found));
        }
      })
      .catch((e) => setUpdate((u) => updateFailed(u, errorText(e))));
  }

  useEffect(() => {
    let gone = false;
    let unlisten = null;
    invoke('get_status')
      .then((result) => {
        if (gone) return;
        setStatus(result);
        lastSerialRef.current = result.serial;
        if (result.serial?.connected === true) scan();
        loadEditor(result.config.deviceAnimationConfig);
      })
      .catch(() => {});
    if (inApp) {
      listenStatus((payload) => {
        if (!gone) onStatusDelivery(payload);
      })
        .then((release) => {
          if (gone) release();
          else unlisten = release;
        })
        .catch(() => {});
    }
    return () => {
      gone = true;
      if (unlisten) unlisten();
    };
    // Runs once for the life of the root: its handlers touch only refs and state setters.
  }, []);

  useEffect(() => {
    let gone = false;
    invoke('get_runtime_integrations')
      .then((list) => {
        if (!gone) setIntegrations(list);
      })
      .catch(() => {});
    return () => {
      gone = true;
    };
  }, []);

  useEffect(() => {
    if (!inApp) return undefined;
    runUpdateCheck();
    const timer = setInterval(runUpdateCheck, UPDATE_CHECK_INTERVAL_MS);
    return () => clearInterval(timer);
  }, []);

  if (!status || !editorConfig) {
    return <main className="loading">加载中</main>;
  }

  function resetOnboarding() {
    setGuideAgent(null);
    setCopied(null);
    setStage('choose');
    setCheckState('idle');
  }

  function selectAgent(agent) {
    invoke('set_active_agent', { agent })
      .then((result) => {
        setStatus(result);
        loadEditor(result.config.deviceAnimationConfig);
        resetOnboarding();
      })
      .catch(() => {});
  }

  async function reloadIntegrations() {
    const list = await invoke('get_runtime_integrations');
    setIntegrations(list);
    return list;
  }

  function activateDevice(hardwareId) {
    pendingDeviceRef.current = hardwareId;
    invoke('set_active_device_id', { deviceId: hardwareId })
      .then((result) => setStatus(result))
      .catch(() => {});
  }

  function setManualState(state) {
    invoke('set_manual_state', { state })
      .then((result) => setStatus(result))
      .catch(() => {});
  }

  function editAnimation(state, animation) {
    dirtyRef.current = true;
    setEditorConfig((config) => ({ ...config, animations: { ...config.animations, [state]: animation } }));
  }

  async function save() {
    setSaving(true);
    setEditorError('');
    try {
      const result = await invoke('save_animation_config', { config: editorConfig });
      setStatus(result);
      loadEditor(result.config.deviceAnimationConfig);
    } catch (e) {
      setEditorError(errorText(e));
    } finally {
      setSaving(false);
    }
  }

  function reset() {
    invoke('reset_animation_config')
      .then((result) => {
        setStatus(result);
        loadEditor(result.config.deviceAnimationConfig);
      })
      .catch(() => {});
  }

  async function startDownload() {
    const found = pendingUpdate;
    if (!found) return;
    setUpdate(downloadStarted);
    let received = 0;
    let total;
    try {
      await downloadAndInstall(found, (message) => {
        if (message?.event === 'Started') {
          received = 0;
          total = message.data?.contentLength ?? undefined;
          const t = total;
          setUpdate((u) => downloadProgress(u, 0, t));
        } else if (message?.event === 'Progress') {
          received += message.data?.chunkLength ?? 0;
          const r = received;
          const t = total;
          setUpdate((u) => downloadProgress(u, r, t));
        } else if (message?.event === 'Finished') {
          setUpdate((u) => downloadFinished(u, found));
        }
      });
    } catch (e) {
      const text = errorText(e);
      if (completesAtNextStart(text)) setUpdate((u) => installPending(u, found));
      else setUpdate((u) => updateFailed(u, text));
      return;
    }
    setUpdate((u) => downloadFinished(u, found));
    await restart();
  }

  async function restart() {
    try {
      await restartApp();
    } catch (e) {
      setUpdate((u) => updateFailed(u, errorText(e)));
    }
  }

  function onUpdateButton() {
    if (update.state === 'available') startDownload();
    else if (update.state === 'ready') restart();
  }

  function openGuide(agentId) {
    setGuideAgent(agentId);
    setStage('install');
    setCheckState('idle');
    setGuideOpen(true);
  }

  function leave() {
    setGuideOpen(false);
    setDismissed(true);
    resetOnboarding();
  }

  async function recheck(agentId) {
    setCheckState('checking');
    try {
      const list = await reloadIntegrations();
      setCheckState(recheckState(reportFor(list, agentId)));
    } catch {
      setCheckState('unknown');
    }
  }

  function copyPrompt(agentId) {
    const agent = agentEntry(agentId);
    writeClipboard(personalisedPrompt(agent, reportFor(integrations, agent.id)))
      .then(() => {
        setCopied(agent.id);
        setTimeout(() => setCopied((c) => (c === agent.id ? null : c)), COPIED_MARKER_MS);
      })
      .catch(() => {});
  }

  const showOverlay = overlayVisible({ guideOpen, dismissed, integrations, stage });
  const activeAgent = status.activeAgent;

  return (
    <main className={showOverlay ? 'app-shell app-shell-onboarding' : 'app-shell'}>
      <section className="topbar">
        <div>
          <h1>Pellora Light</h1>
          <p>{status.message}</p>
        </div>
        <div className="topbar-actions">
          <UpdateButton update={update} onClick={onUpdateButton} />
          <div className={`state-pill state-${status.state}`}>{stateLabel(status.state)}</div>
        </div>
      </section>
      {showOverlay && (
        <Onboarding
          activeAgent={activeAgent}
          integrations={integrations}
          stage={stage}
          guideAgent={guideAgent}
          checkState={checkState}
          copied={copied}
          onSkip={leave}
          onSelect={selectAgent}
          onOpenGuide={() => openGuide(activeAgent)}
          onRecheck={() => recheck(activeAgent)}
          onBackToChoose={resetOnboarding}
          onBackToPrompt={() => {
            setStage('install');
            setCheckState('idle');
          }}
          onNext={() => {
            setStage('finish');
            setCheckState('idle');
          }}
          onCopy={copyPrompt}
        />
      )}
      <section className="layout">
        <Sidebar
          status={status}
          agents={AGENTS}
          integrations={integrations}
          devices={devices}
          scanning={scanning}
          onSelect={selectAgent}
          onOpenGuide={() => openGuide(activeAgent)}
          onRecheck={() => reloadIntegrations().catch(() => {})}
          onScan={scan}
          onActivate={activateDevice}
        />
        <section className="workspace">
          <div className="status-panel-row">
            <ManualTestPanel state={status.state} onSet={setManualState} />
            <LivePreviewPanel animation={editorConfig.animations?.[status.state]} covered={showOverlay} />
            <UpdatePanel update={update} onCheck={runUpdateCheck} />
          </div>
          <EditorPanel
            config={editorConfig}
            error={editorError}
            saving={saving}
            onEdit={editAnimation}
            onSave={save}
            onReset={reset}
          />
        </section>
      </section>
    </main>
  );
}
