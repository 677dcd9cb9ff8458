// The live preview's pulse: lit lamps fade between dim and full and back on a fixed cycle, eased
// in and out. A CSS animation would keep the page's animation clock ticking and the view painting
// at the display's rate, in software where there is no GPU; instead a timer sets a few levels per
// half cycle, each at the moment the eased curve comes nearest to it, so the page paints only
// when the lamps change.

export const PULSE_CYCLE_MS = 1200;
export const PULSE_DIM = 0.35;
export const PULSE_FULL = 1;
// The top level drawn. WebKit lays the whole page out again whenever an element's opacity goes to
// or from 1 (it gains or loses a layer of its own): twice a cycle, about a third of the fade's
// cost. 0.999 draws the same colours.
export const PULSE_PEAK = 0.999;
// Levels above dim per half cycle: about 10 changes a second.
export const PULSE_STEPS = 6;

const HALF = PULSE_CYCLE_MS / 2;

// CSS's ease-in-out, cubic-bezier(0.42, 0, 0.58, 1), at the curve's parameter s.
const bezierX = (s) => 3 * (1 - s) * (1 - s) * s * 0.42 + 3 * (1 - s) * s * s * 0.58 + s * s * s;
const bezierY = (s) => 3 * s * s - 2 * s * s * s;

function solve(f, target) {
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 40; i += 1) {
    const mid = (lo + hi) / 2;
    if (f(mid) < target) lo = mid;
    else hi = mid;
  }
  return (lo + hi) / 2;
}

// The eased progress (0..1) at a fraction of a half cycle.
export function easeInOut(x) {
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  return bezierY(solve(bezierX, x));
}

// The opacity of the smooth fade `ms` into a cycle: dim at the start and end, full halfway.
export function smoothOpacity(ms) {
  const t = ((ms % PULSE_CYCLE_MS) + PULSE_CYCLE_MS) % PULSE_CYCLE_MS;
  const rise = t < HALF ? easeInOut(t / HALF) : 1 - easeInOut((t - HALF) / HALF);
  return PULSE_DIM + (PULSE_FULL - PULSE_DIM) * rise;
}

const levelOpacity = (level, steps) => Math.min(PULSE_PEAK, PULSE_DIM + ((PULSE_FULL - PULSE_DIM) * level) / steps);

// Every level the fade shows, dim first: the page draws level k through the preview's
// data-pulse-level="k" (styles.css holds one rule for each).
export function pulseLevels(steps = PULSE_STEPS) {
  return Array.from({ length: steps + 1 }, (_, k) => levelOpacity(k, steps));
}

// One cycle's changes, in time order: [ms into the cycle, opacity from then on]. Level k takes
// over from its neighbour where the smooth fade crosses the midpoint between the two.
export function pulseSchedule(steps = PULSE_STEPS) {
  const up = [];
  for (let k = 1; k <= steps; k += 1) up.push(HALF * bezierX(solve(bezierY, (k - 0.5) / steps)));
  return [
    ...up.map((ms, i) => [ms, levelOpacity(i + 1, steps)]),
    ...up.map((ms, i) => [HALF + ms, levelOpacity(steps - i - 1, steps)]),
  ];
}

// The stepped opacity `ms` after the pulse began, and when it next changes.
export function pulseAt(ms, schedule = pulseSchedule()) {
  const cycle = Math.floor(ms / PULSE_CYCLE_MS);
  const t = ms - cycle * PULSE_CYCLE_MS;
  let opacity = schedule[schedule.length - 1][1];
  for (const [at, value] of schedule) {
    if (at > t) return { opacity, nextMs: cycle * PULSE_CYCLE_MS + at };
    opacity = value;
  }
  return { opacity, nextMs: (cycle + 1) * PULSE_CYCLE_MS + schedule[0][0] };
}

// Runs the pulse, handing each new opacity to `apply`, until the returned stop is called. While
// the document is hidden nothing is scheduled; on its return the fade picks up the cycle's phase.
export function startPulse(
  apply,
  {
    now = () => performance.now(),
    setTimer = (f, ms) => setTimeout(f, ms),
    clearTimer = (id) => clearTimeout(id),
    doc = document,
  } = {},
) {
  const schedule = pulseSchedule();
  const start = now();
  let timer = null;
  let shown = null;

  function tick() {
    timer = null;
    if (doc.visibilityState === 'hidden') return;
    const elapsed = Math.max(0, now() - start);
    const { opacity, nextMs } = pulseAt(elapsed, schedule);
    if (opacity !== shown) {
      shown = opacity;
      apply(opacity);
    }
    timer = setTimer(tick, Math.max(1, Math.ceil(nextMs - elapsed)));
  }

  function onVisibility() {
    if (timer !== null) {
      clearTimer(timer);
      timer = null;
    }
    tick();
  }

  doc.addEventListener('visibilitychange', onVisibility);
  tick();
  return function stop() {
    doc.removeEventListener('visibilitychange', onVisibility);
    if (timer !== null) clearTimer(timer);
    timer = null;
  };
}
