import { AgentCards, IntegrationStatusBox, Panel } from './common.jsx';
import { agentEntry, reportFor } from '../lib/tables.js';

export function serialText(serial) {
  if (serial?.connected === true) return serial.path ?? '已连接';
  return serial?.error ?? '未连接';
}

function deviceName(device) {
  return device.displayName || device.hardwareId || device.manufacturer || '未知 USB 串口设备';
}

function deviceDetail(device, active) {
  let text = device.installed ? '已安装' : device.compatible ? '兼容' : '不支持';
  text += ` / ${device.boardType}`;
  if (device.firmwareVersion) text += ` / FW ${device.firmwareVersion}`;
  if (active) text += ' / 已激活';
  return text;
}

function DeviceRow({ device, activeDeviceId, onActivate }) {
  const active = device.hardwareId != null && device.hardwareId === activeDeviceId;
  return (
    <div className="device-row">
      <div className="device-text">
        <strong className="device-name">{deviceName(device)}</strong>
        <code>{device.path}</code>
        <small>{deviceDetail(device, active)}</small>
      </div>
      <button
        type="button"
        className={active ? 'device-state active' : 'device-state'}
        disabled={!device.hardwareId || active}
        onClick={() => onActivate(device.hardwareId)}
      >
        {active ? '激活' : '切换'}
      </button>
    </div>
  );
}

export function Sidebar({
  status,
  agents,
  integrations,
  devices,
  scanning,
  onSelect,
  onOpenGuide,
  onRecheck,
  onScan,
  onActivate,
}) {
  const agent = agentEntry(status.activeAgent);
  const activeDeviceId = status.config?.serialDevices?.activeDeviceId ?? null;
  return (
    <aside className="sidebar">
      <Panel title="Runtime">
        <AgentCards
          agents={agents}
          activeAgent={status.activeAgent}
          integrations={integrations}
          compact
          onSelect={onSelect}
        />
        <IntegrationStatusBox
          agent={agent}
          report={reportFor(integrations, agent.id)}
          placement="bottom"
          onGuide={onOpenGuide}
          onRecheck={onRecheck}
        />
        <dl className="meta-list">
          <dt>Serial</dt>
          <dd>
            <code>{serialText(status.serial)}</code>
          </dd>
        </dl>
      </Panel>
      <Panel
        title="USB 设备"
        action={
          <button type="button" disabled={scanning} onClick={onScan}>
            {scanning ? '扫描中' : '扫描'}
          </button>
        }
      >
        <div className="device-list">
          {devices.length === 0 ? (
            <p className="empty-text">还没有扫描到设备</p>
          ) : (
            devices.map((device) => (
              <DeviceRow
                key={device.path}
                device={device}
                activeDeviceId={activeDeviceId}
                onActivate={onActivate}
              />
            ))
          )}
        </div>
      </Panel>
    </aside>
  );
}
