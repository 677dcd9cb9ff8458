import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import {
  PULSE_CYCLE_MS,
  PULSE_DIM,
  PULSE_FULL,
  PULSE_PEAK,
  PULSE_STEPS,
  easeInOut,
  pulseAt,
  pulseLevels,
  pulseSchedule,
  smoothOpacity,
  startPulse,
} from '../../src/lib/pulse.js';

// A clock and timers the test moves by hand, and a document whose visibility it sets.
function fakeHost() {
  let clock = 1000;
  let nextId = 1;
  const timers = new Map();
  const doc = new EventTarget();
  doc.visibilityState = 'visible';
  return {
    timers,
    doc,
    deps: {
      now: () => clock,
      setTimer: (f, ms) => {
        timers.set(nextId, { f, due: clock + ms });
        return nextId++;
      },
      clearTimer: (id) => timers.delete(id),
      doc,
    },
    // Moves the clock to `until`, running each timer as it falls due.
    advance(until) {
      for (;;) {
        const [id, t] = [...timers].sort((a, b) => a[1].due - b[1].due)[0] ?? [];
        if (!t || t.due > until) break;
        clock = Math.max(clock, t.due);
        timers.delete(id);
        t.f();
      }
      clock = until;
    },
    jump(ms) {
      clock += ms;
    },
    setVisibility(state) {
      doc.visibilityState = state;
      doc.dispatchEvent(new Event('visibilitychange'));
    },
  };
}

describe('pulse fade', () => {
  it('eases in and out as CSS does', () => {
    expect(easeInOut(0)).toBe(0);
    expect(easeInOut(1)).toBeCloseTo(1, 9);
    expect(easeInOut(0.5)).toBeCloseTo(0.5, 9);
    // cubic-bezier(0.42, 0, 0.58, 1) at a quarter, as browsers draw it.
    expect(easeInOut(0.25)).toBeCloseTo(0.1291, 3);
    for (const x of [0.1, 0.3, 0.45]) expect(easeInOut(x) + easeInOut(1 - x)).toBeCloseTo(1, 9);
    expect([0, 300, 600, 900, 1200].map((ms) => smoothOpacity(ms))).toEqual([
      PULSE_DIM,
      expect.closeTo(PULSE_DIM + (PULSE_FULL - PULSE_DIM) / 2, 9),
      PULSE_FULL,
      expect.closeTo(PULSE_DIM + (PULSE_FULL - PULSE_DIM) / 2, 9),
      PULSE_DIM,
    ]);
  });

  it.each([3, PULSE_STEPS, 10])('in %i steps a half rises to full and falls back to dim', (steps) => {
    const schedule = pulseSchedule(steps);
    expect(schedule).toHaveLength(2 * steps);
    const times = schedule.map(([ms]) => ms);
    expect(times).toEqual([...times].sort((a, b) => a - b));
    expect(times[0]).toBeGreaterThan(0);
    expect(times.at(-1)).toBeLessThan(PULSE_CYCLE_MS);
    const levels = schedule.map(([, o]) => o);
    const step = (PULSE_FULL - PULSE_DIM) / steps;
    const up = Array.from({ length: steps - 1 }, (_, k) => expect.closeTo(PULSE_DIM + step * (k + 1), 9));
    const down = Array.from({ length: steps }, (_, k) => expect.closeTo(PULSE_FULL - step * (k + 1), 9));
    // Never quite 1: WebKit lays the page out again when an opacity reaches or leaves 1.
    expect(levels).toEqual([...up, PULSE_PEAK, ...down]);
    expect(levels.every((o) => o < 1)).toBe(true);
    // At every moment the stepped fade is the level nearest the smooth one.
    for (let ms = 0; ms < 2 * PULSE_CYCLE_MS; ms += 7) {
      const stepped = pulseAt(ms, schedule).opacity;
      expect(Math.abs(stepped - smoothOpacity(ms)), `at ${ms} ms`).toBeLessThanOrEqual(step / 2 + 1e-9);
    }
  });

  it('repeats on the fixed cycle and names its next change', () => {
    const schedule = pulseSchedule();
    expect(pulseAt(0, schedule).opacity).toBe(PULSE_DIM);
    expect(pulseAt(PULSE_CYCLE_MS / 2, schedule).opacity).toBe(PULSE_PEAK);
    for (let ms = 0; ms < PULSE_CYCLE_MS; ms += 13) {
      const here = pulseAt(ms, schedule);
      for (const cycles of [1, 5]) {
        const later = pulseAt(ms + cycles * PULSE_CYCLE_MS, schedule);
        expect(later.opacity).toBe(here.opacity);
        expect(later.nextMs).toBeCloseTo(here.nextMs + cycles * PULSE_CYCLE_MS, 6);
      }
      expect(here.nextMs).toBeGreaterThan(ms);
      expect(pulseAt(here.nextMs, schedule).opacity).not.toBe(here.opacity);
      expect(pulseAt(here.nextMs - 0.01, schedule).opacity).toBe(here.opacity);
    }
  });

  it('draws every level it names, through a rule of the stylesheet each', () => {
    const css = readFileSync(new URL('../../src/styles.css', import.meta.url), 'utf8');
    const rules = new Map(
      [...css.matchAll(/\.traffic-preview\.pulse\[data-pulse-level='(\d+)'\] \.dot\.on \{\s*opacity: ([\d.]+);/g)].map(
        ([, k, o]) => [Number(k), Number(o)],
      ),
    );
    const levels = pulseLevels();
    expect([...rules.keys()].sort((a, b) => a - b)).toEqual(levels.map((_, k) => k));
    levels.forEach((o, k) => expect(rules.get(k), `level ${k}`).toBeCloseTo(o, 4));
    for (const [, o] of pulseSchedule()) expect(levels).toContain(o);
    expect(levels[0]).toBe(PULSE_DIM);
    expect(levels.at(-1)).toBe(PULSE_PEAK);
  });
});

describe('pulse timer', () => {
  it('sets each level once, when it is due, with one timer at a time', () => {
    const host = fakeHost();
    const applied = [];
    startPulse((o) => applied.push([host.deps.now() - 1000, o]), host.deps);
    expect(applied).toEqual([[0, PULSE_DIM]]);
    for (let ms = 0; ms <= 2 * PULSE_CYCLE_MS; ms += 50) {
      host.advance(1000 + ms);
      expect(host.timers.size).toBe(1);
    }
    const expected = [[0, PULSE_DIM]];
    for (const cycle of [0, 1]) {
      for (const [at, o] of pulseSchedule()) expected.push([Math.ceil(cycle * PULSE_CYCLE_MS + at), o]);
    }
    expect(applied).toEqual(expected.map(([ms, o]) => [expect.closeTo(ms, 0), o]));
  });

  it('after a late timer shows the level of the moment, not the next one in turn', () => {
    const host = fakeHost();
    const applied = [];
    startPulse((o) => applied.push(o), host.deps);
    host.jump(PULSE_CYCLE_MS / 2 - 10); // nothing ran meanwhile
    host.advance(1000 + PULSE_CYCLE_MS / 2);
    expect(applied).toEqual([PULSE_DIM, PULSE_PEAK]);
  });

  it('schedules nothing while the page is hidden, then picks up the phase', () => {
    const host = fakeHost();
    const applied = [];
    startPulse((o) => applied.push(o), host.deps);
    host.setVisibility('hidden');
    expect(host.timers.size).toBe(0);
    host.advance(1000 + 10 * PULSE_CYCLE_MS + PULSE_CYCLE_MS / 2);
    expect(applied).toEqual([PULSE_DIM]);
    host.setVisibility('visible');
    expect(applied).toEqual([PULSE_DIM, PULSE_PEAK]);
    expect(host.timers.size).toBe(1);
  });

  it('once stopped sets nothing more, hidden or shown again', () => {
    const host = fakeHost();
    const applied = [];
    const stop = startPulse((o) => applied.push(o), host.deps);
    stop();
    expect(host.timers.size).toBe(0);
    host.setVisibility('hidden');
    host.setVisibility('visible');
    host.advance(1000 + 3 * PULSE_CYCLE_MS);
    expect(applied).toEqual([PULSE_DIM]);
    expect(host.timers.size).toBe(0);
  });
});
