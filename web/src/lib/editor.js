export const OFF_FRAME = { red: 0, yellow: 0, green: 0 };
export const COLOURS = ['red', 'yellow', 'green'];

export function currentFrame(animation) {
  if (!animation) return { ...OFF_FRAME };
  if (animation.type === 'cycle') return { ...(animation.frames?.[0] ?? OFF_FRAME) };
  return { ...(animation.lights ?? OFF_FRAME) };
}

export function animationType(animation) {
  return animation?.type ?? 'solid';
}

export function withType(animation, type) {
  const frame = currentFrame(animation);
  if (type === 'pulse') return { type: 'pulse', intervalMs: 1200, lights: frame };
  if (type === 'cycle') return { type: 'cycle', intervalMs: 500, frames: [frame] };
  return { type: 'solid', lights: frame };
}

export function withToggledLamp(animation, colour) {
  const frame = currentFrame(animation);
  frame[colour] = frame[colour] === 1 ? 0 : 1;
  if (!animation) return { type: 'solid', lights: frame };
  if (animation.type === 'cycle') {
    const rest = (animation.frames ?? []).slice(1).map((f) => ({ ...f }));
    return { ...animation, frames: [frame, ...rest] };
  }
  return { ...animation, lights: frame };
}

export function parseInterval(text) {
  const value = Number(String(text ?? '').trim());
  if (String(text ?? '').trim() === '' || !Number.isFinite(value) || value === 0) return 100;
  return Math.min(60000, Math.max(100, Math.round(value)));
}

export function withInterval(animation, text) {
  if (!animation || (animation.type !== 'pulse' && animation.type !== 'cycle')) return animation;
  return { ...animation, intervalMs: parseInterval(text) };
}

export function withAnimation(config, state, animation) {
  return { ...config, animations: { ...config.animations, [state]: animation } };
}
