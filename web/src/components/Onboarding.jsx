import { useState } from 'react';
import { AgentCards, IntegrationStatusBox } from './common.jsx';
import { AGENTS, agentEntry, integrationLabel, reportFor } from '../lib/tables.js';
import { hooksFound, recheckText, stepShown } from '../lib/onboarding.js';
import { personalisedPrompt } from '../lib/prompts.js';

const STEPS = ['选择 Runtime', '安装 Hooks', '重启并检测'];

const TRUST_CARDS = [
  {
    title: 'Codex VSCode 插件',
    text: '在 VS Code 中打开新的 Codex 对话。出现 review banner 后，点击 Trust all 或 Review hooks。',
    image: '/onboarding/codex-vscode-trust.png',
    alt: 'Codex VS Code extension hook review banner with Trust all and Review hooks actions',
  },
  {
    title: 'Codex 应用',
    text: '打开 Codex Settings > Hooks，为新安装的 hooks 点击 Trust。',
    image: '/onboarding/codex-app-trust.png',
    alt: 'Codex app settings hooks screen with Trust buttons for installed hooks',
  },
];

function TrustImage({ src, alt }) {
  const [missing, setMissing] = useState(false);
  if (missing) {
    return (
      <div className="trust-image-missing">
        <span>图片缺失</span>
        <code>{src}</code>
      </div>
    );
  }
  return <img className="trust-image" src={src} alt={alt} onError={() => setMissing(true)} />;
}

function CodexTrustGuide() {
  return (
    <div className="codex-trust-guide">
      {TRUST_CARDS.map((card) => (
        <div key={card.image} className="trust-card">
          <strong>{card.title}</strong>
          <p>{card.text}</p>
          <TrustImage src={card.image} alt={card.alt} />
        </div>
      ))}
    </div>
  );
}

function InstallGuide({ agent, report, copied, onCopy, onBack, onNext }) {
  const steps = ['复制 Prompt', `粘贴到 ${agent.label} Agent 并发送执行`, agent.restartLabel];
  if (agent.id === 'codex') steps.push('信任 Hooks');
  return (
    <div className="runtime-setup">
      <div className="setup-header">
        <h3>{`${agent.label} 安装引导`}</h3>
        <p>{`复制这个 Prompt，粘贴到 ${agent.label} 的 Agent 输入框并发送执行，让 Agent 安装 Hooks，然后重启 IDE。`}</p>
      </div>
      <ol className="setup-steps">
        {steps.map((step) => (
          <li key={step}>{step}</li>
        ))}
      </ol>
      {agent.id === 'codex' && (
        <div className="codex-auth-note">
          <strong>信任 Hooks</strong>
          <p>重启后，Codex 可能会提示 Hooks 需要 review 后才能运行。请选择信任所有 hooks，或 review 并允许 Pellora Light hooks。</p>
        </div>
      )}
      {report && (
        <div className="setup-paths">
          <span>配置</span>
          <code>{report.configPath}</code>
        </div>
      )}
      <div className="setup-prompt-panel">
        <div className="setup-prompt-header">
          <span>Prompt</span>
          <button type="button" onClick={() => onCopy(agent.id)}>
            {copied === agent.id ? '已复制' : '复制 Prompt'}
          </button>
        </div>
        <pre className="setup-prompt">{personalisedPrompt(agent, report)}</pre>
      </div>
      <div className="actions">
        <button type="button" onClick={onBack}>
          上一步
        </button>
        <button type="button" className="primary-action" onClick={onNext}>
          下一步
        </button>
      </div>
    </div>
  );
}

function FinishStep({ agent, report, checkState, onBack, onRecheck, onEnter }) {
  const found = hooksFound(checkState, report);
  return (
    <div className="onboarding-panel finish-step">
      <h3>重启并检测</h3>
      <p>{`${agent.restartLabel}，然后回到这里检测是否已识别 Hooks。`}</p>
      {agent.id === 'codex' && <CodexTrustGuide />}
      {report && (
        <div className={`runtime-status status-${report.status}`}>
          <span className="runtime-status-badge">{integrationLabel(report.status)}</span>
          <p>{report.message}</p>
        </div>
      )}
      <div className={`recheck-result result-${checkState}`}>{recheckText(checkState, report)}</div>
      <div className="actions">
        <button type="button" onClick={onBack}>
          上一步
        </button>
        <button type="button" disabled={checkState === 'checking'} onClick={onRecheck}>
          {checkState === 'checking' ? '检查中' : '重新检测'}
        </button>
        {found && (
          <button type="button" className="primary-action" onClick={onEnter}>
            进入应用
          </button>
        )}
      </div>
    </div>
  );
}

export function Onboarding({
  activeAgent,
  integrations,
  stage,
  guideAgent,
  checkState,
  copied,
  onSkip,
  onSelect,
  onOpenGuide,
  onRecheck,
  onBackToChoose,
  onBackToPrompt,
  onNext,
  onCopy,
}) {
  const step = stepShown(stage, guideAgent);
  const active = agentEntry(activeAgent);
  const stepClass = (n) => {
    const classes = ['onboarding-step'];
    if (n === step) classes.push('active');
    if ((n === 1 && guideAgent) || (n === 2 && step === 3)) classes.push('done');
    return classes.join(' ');
  };
  let body;
  if (step === 1) {
    body = (
      <div className="onboarding-panel">
        <h3>选择 Runtime</h3>
        <p>选择你最常使用的 IDE。之后也可以在运行环境面板里修改。</p>
        <AgentCards agents={AGENTS} activeAgent={activeAgent} integrations={integrations} onSelect={onSelect} />
        <IntegrationStatusBox
          agent={active}
          report={reportFor(integrations, active.id)}
          placement="inline"
          onGuide={onOpenGuide}
          onRecheck={onRecheck}
          onEnter={onSkip}
        />
      </div>
    );
  } else if (step === 2) {
    const agent = agentEntry(guideAgent);
    body = (
      <InstallGuide
        agent={agent}
        report={reportFor(integrations, agent.id)}
        copied={copied}
        onCopy={onCopy}
        onBack={onBackToChoose}
        onNext={onNext}
      />
    );
  } else {
    body = (
      <FinishStep
        agent={active}
        report={reportFor(integrations, active.id)}
        checkState={checkState}
        onBack={onBackToPrompt}
        onRecheck={onRecheck}
        onEnter={onSkip}
      />
    );
  }
  return (
    <div className="onboarding-layer">
      <button type="button" className="onboarding-skip" onClick={onSkip}>
        跳过
      </button>
      <div className="onboarding-card">
        <div className="onboarding-heading">
          <span className="eyebrow">首次设置</span>
          <h2>连接你的 IDE</h2>
          <p>选择 Runtime，把生成的 Prompt 复制到对应 IDE 的 Agent 里并发送执行，让 Agent 安装 Hooks，然后重启 IDE 并重新检测。</p>
        </div>
        <div className="onboarding-steps" aria-label="设置步骤">
          {STEPS.map((title, i) => (
            <div key={title} className={stepClass(i + 1)}>
              <span className="step-number">{i + 1}</span>
              <span className="step-title">{title}</span>
            </div>
          ))}
        </div>
        {body}
      </div>
    </div>
  );
}
