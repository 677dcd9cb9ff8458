import { describe, expect, it } from 'vitest';
import { currentFrame, parseInterval, withInterval, withToggledLamp, withType } from '../../src/lib/editor.js';

const f = (red, yellow, green) => ({ red, yellow, green });
const idle = { type: 'cycle', intervalMs: 500, frames: [f(1, 0, 0), f(0, 1, 0), f(0, 0, 1)] };

describe('type change', () => {
  it('pulse of 3000 to cycle and back resets the intervals and keeps the lit lamps', () => {
    const pulse = { type: 'pulse', intervalMs: 3000, lights: f(1, 1, 0) };
    const cycle = withType(pulse, 'cycle');
    expect(cycle).toEqual({ type: 'cycle', intervalMs: 500, frames: [f(1, 1, 0)] });
    expect(withType(cycle, 'pulse')).toEqual({ type: 'pulse', intervalMs: 1200, lights: f(1, 1, 0) });
  });

  it('drops the frames after the first when a cycle becomes solid', () => {
    expect(withType(idle, 'solid')).toEqual({ type: 'solid', lights: f(1, 0, 0) });
  });

  it('builds from the all-off frame for a state without an animation', () => {
    expect(currentFrame(undefined)).toEqual(f(0, 0, 0));
    expect(withType(undefined, 'pulse')).toEqual({ type: 'pulse', intervalMs: 1200, lights: f(0, 0, 0) });
    expect(currentFrame({ type: 'cycle', intervalMs: 500, frames: [] })).toEqual(f(0, 0, 0));
  });
});

describe('lamp toggles', () => {
  it('changes only the first frame of a cycle', () => {
    expect(withToggledLamp(idle, 'yellow')).toEqual({
      type: 'cycle',
      intervalMs: 500,
      frames: [f(1, 1, 0), f(0, 1, 0), f(0, 0, 1)],
    });
  });

  it('flips the lights of solid and pulse and keeps type and interval', () => {
    expect(withToggledLamp({ type: 'pulse', intervalMs: 900, lights: f(1, 0, 0) }, 'red')).toEqual({
      type: 'pulse',
      intervalMs: 900,
      lights: f(0, 0, 0),
    });
    // A value outside 0/1 counts as off, so the toggle lights it.
    expect(withToggledLamp({ type: 'solid', lights: f(0, 2, 0) }, 'yellow').lights).toEqual(f(0, 1, 0));
  });

  it('gives a cycle without frames its one edited frame, and a missing state a solid', () => {
    expect(withToggledLamp({ type: 'cycle', intervalMs: 500, frames: [] }, 'green').frames).toEqual([f(0, 0, 1)]);
    expect(withToggledLamp(undefined, 'red')).toEqual({ type: 'solid', lights: f(1, 0, 0) });
  });
});

describe('interval field', () => {
  it.each([
    ['0', 100],
    ['', 100],
    ['-300', 100],
    ['abc', 100],
    ['5', 100],
    ['99.6', 100],
    ['150', 150],
    ['60001', 60000],
    ['1234.4', 1234],
  ])('%j stores %i', (text, expected) => {
    expect(parseInterval(text)).toBe(expected);
  });

  it('applies only to pulse and cycle', () => {
    const solid = { type: 'solid', lights: f(1, 0, 0) };
    expect(withInterval(solid, '500')).toBe(solid);
    expect(withInterval(idle, '750').intervalMs).toBe(750);
  });
});
