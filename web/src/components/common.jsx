import { integrationLabel } from '../lib/tables.js';

export function Panel({ title, action, className, children }) {
  return (
    <section className={className ? `panel ${className}` : 'panel'}>
      <div className="panel-header">
        <h2>{title}</h2>
        {action}
      </div>
      {children}
    </section>
  );
}

export function AgentCards({ agents, activeAgent, integrations, compact, onSelect }) {
  return (
    <div className={compact ? 'runtime-cards compact' : 'runtime-cards'}>
      {agents.map((agent) => {
        const report = integrations.find((r) => r.agent === agent.id);
        return (
          <button
            key={agent.id}
            type="button"
            className={agent.id === activeAgent ? 'runtime-card active' : 'runtime-card'}
            onClick={() => onSelect(agent.id)}
          >
            <span className="runtime-icon">
              <img src={agent.icon} alt="" aria-hidden="true" />
            </span>
            <span className="runtime-card-text">
              <strong>{agent.label}</strong>
              <small>{report ? integrationLabel(report.status) : '检查中'}</small>
            </span>
          </button>
        );
      })}
    </div>
  );
}

export function IntegrationStatusBox({ agent, report, placement, onGuide, onRecheck, onEnter }) {
  const kind = report ? report.status : 'unknown';
  const badge = <span className="runtime-status-badge">{integrationLabel(report?.status)}</span>;
  const actions = (
    <div className="runtime-status-actions">
      {report && report.configured === false && (
        <button type="button" onClick={onGuide}>
          安装引导
        </button>
      )}
      {report && report.configured === true && onEnter && (
        <button type="button" className="primary-action" onClick={onEnter}>
          进入应用
        </button>
      )}
      <button type="button" onClick={onRecheck}>
        重新检测
      </button>
    </div>
  );
  return (
    <div className={`runtime-status status-${kind} actions-${placement}`}>
      <div className="runtime-status-heading">
        <strong>{agent.label}</strong>
        {placement === 'inline' && (
          <div className="runtime-status-summary">
            {badge}
            {actions}
          </div>
        )}
      </div>
      <p>{report ? report.message : '正在检测 Runtime Hook 配置'}</p>
      {placement === 'bottom' && (
        <div className="runtime-status-bottom">
          {badge}
          {actions}
        </div>
      )}
    </div>
  );
}
