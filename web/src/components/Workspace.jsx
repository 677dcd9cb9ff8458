import { useEffect, useRef, useState } from 'react';
import { Panel } from './common.jsx';
import { STATES } from '../lib/tables.js';
import {
  COLOURS,
  animationType,
  currentFrame,
  withInterval,
  withToggledLamp,
  withType,
} from '../lib/editor.js';
import { pulseLevels, startPulse } from '../lib/pulse.js';

const TYPE_OPTIONS = [
  { value: 'solid', label: '常亮' },
  { value: 'pulse', label: '呼吸' },
  { value: 'cycle', label: '循环' },
];

function Lamps({ frame, large }) {
  return (
    <div className={large ? 'light-dots large' : 'light-dots'}>
      {COLOURS.map((colour) => (
        <span key={colour} className={frame[colour] === 1 ? `dot ${colour} on` : `dot ${colour}`} />
      ))}
    </div>
  );
}

export function ManualTestPanel({ state, onSet }) {
  return (
    <Panel title="手动测试">
      <div className="state-grid">
        {STATES.map((s) => (
          <button
            key={s.state}
            type="button"
            className={s.state === state ? 'active' : undefined}
            onClick={() => onSet(s.state)}
          >
            {s.label}
          </button>
        ))}
      </div>
    </Panel>
  );
}

// `covered`: something lies over the preview (the onboarding), so its pulse would not be seen.
export function LivePreviewPanel({ animation, covered = false }) {
  const box = useRef(null);
  const frame = currentFrame(animation);
  const pulsing = animationType(animation) === 'pulse' && !covered && COLOURS.some((c) => frame[c] === 1);
  useEffect(() => {
    if (!pulsing) return undefined;
    // The level is named by an attribute that styles.css draws: a CSS variable set on the
    // element at each step grew the web process by some 4 MB a minute, never given back.
    const element = box.current;
    const levels = pulseLevels();
    const stop = startPulse((opacity) => {
      element.dataset.pulseLevel = String(levels.indexOf(opacity));
    });
    return () => {
      stop();
      delete element.dataset.pulseLevel;
    };
  }, [pulsing]);
  return (
    <Panel title="实时预览">
      <div ref={box} className={`traffic-preview ${animationType(animation)}`}>
        <Lamps frame={frame} large />
      </div>
    </Panel>
  );
}

// Shows the text as typed and applies it only when left or on Enter: clamping every keystroke
// would turn "3000" typed from scratch into 100, 1000, 10000 and then 60000.
function IntervalField({ label, value, onCommit }) {
  const [draft, setDraft] = useState(null);
  function commit() {
    if (draft === null) return;
    setDraft(null);
    onCommit(draft);
  }
  return (
    <input
      type="number"
      min={100}
      max={60000}
      step={100}
      aria-label={`${label} interval`}
      value={draft ?? value}
      onChange={(e) => setDraft(e.target.value)}
      onBlur={commit}
      onKeyDown={(e) => {
        if (e.key === 'Enter') commit();
      }}
    />
  );
}

function AnimationRow({ state, label, animation, onEdit }) {
  const type = animationType(animation);
  const frame = currentFrame(animation);
  return (
    <div className="animation-row">
      <span className="state-label">{label}</span>
      <div className="mini-preview">
        <Lamps frame={frame} />
      </div>
      <select
        value={type}
        aria-label={`${label} type`}
        onChange={(e) => onEdit(state, withType(animation, e.target.value))}
      >
        {TYPE_OPTIONS.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
      <div className="light-buttons">
        {COLOURS.map((colour) => (
          <button
            key={colour}
            type="button"
            title={colour}
            className={frame[colour] === 1 ? `light-toggle ${colour} on` : `light-toggle ${colour}`}
            onClick={() => onEdit(state, withToggledLamp(animation, colour))}
          />
        ))}
      </div>
      {(type === 'pulse' || type === 'cycle') && (
        <IntervalField
          label={label}
          value={animation.intervalMs}
          onCommit={(text) => onEdit(state, withInterval(animation, text))}
        />
      )}
    </div>
  );
}

export function EditorPanel({ config, error, saving, onEdit, onSave, onReset }) {
  return (
    <Panel title="可视化灯光配置" className="editor-panel">
      <div className="animation-list">
        {STATES.map((s) => (
          <AnimationRow
            key={s.state}
            state={s.state}
            label={s.label}
            animation={config.animations?.[s.state]}
            onEdit={onEdit}
          />
        ))}
      </div>
      {error && <p className="error-text">{error}</p>}
      <div className="actions">
        <button type="button" disabled={saving} onClick={onSave}>
          {saving ? '保存中' : '保存'}
        </button>
        <button type="button" onClick={onReset}>
          重置
        </button>
      </div>
    </Panel>
  );
}
