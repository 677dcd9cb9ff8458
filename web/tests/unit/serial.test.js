import { describe, expect, it } from 'vitest';
import { rescanTest, serialFollowUp, serialSignature } from '../../src/lib/serial.js';

const link = (over = {}) => ({
  connected: false,
  path: null,
  deviceId: null,
  boardType: null,
  firmwareVersion: null,
  error: null,
  ...over,
});
const A = link({ connected: true, path: '/dev/ttyUSB0', deviceId: 'dev-a', boardType: 'esp32', firmwareVersion: '2.1.0' });
const B = link({ connected: true, path: '/dev/ttyUSB1', deviceId: 'dev-b', boardType: 'esp32c3' });
const lost = link({ error: 'serial device disconnected' });

describe('serial signature', () => {
  it('joins the five link fields with empty texts for null and leaves error out', () => {
    expect(serialSignature(A)).toBe('1|/dev/ttyUSB0|dev-a|esp32|2.1.0');
    expect(serialSignature(link({ error: 'x' }))).toBe('0||||');
    expect(serialSignature(link({ error: 'x' }))).toBe(serialSignature(link({ error: 'y' })));
  });
});

describe('rescan test', () => {
  it.each([
    ['same link', A, A, null, false],
    ['only the error differs', link({ error: 'a' }), link({ error: 'b' }), null, false],
    ['device lost', A, lost, null, true],
    ['device found', lost, A, null, true],
    ['firmware changed', A, { ...A, firmwareVersion: '2.2.0' }, null, true],
    ['switch: reconnecting disconnect', A, link({ error: 'active device changed; reconnecting' }), 'dev-b', false],
    ['switch: chosen device connects', lost, B, 'dev-b', false],
    ['switch pending: another device connects', lost, A, 'dev-b', true],
  ])('%s', (_name, last, next, pending, expected) => {
    expect(rescanTest(last, next, pending)).toBe(expected);
  });
});

describe('serial follow-up', () => {
  it('only remembers the first delivery when no status is known yet', () => {
    expect(serialFollowUp(null, A, null)).toEqual({ last: A, scan: false, pending: null });
  });

  it('walks a user switch from A to B without a scan, then scans on the next real change', () => {
    const reconnecting = link({ error: 'active device changed; reconnecting' });
    let step = serialFollowUp(A, reconnecting, 'dev-b');
    expect(step).toEqual({ last: reconnecting, scan: false, pending: 'dev-b' });
    step = serialFollowUp(step.last, B, step.pending);
    expect(step).toEqual({ last: B, scan: false, pending: null });
    step = serialFollowUp(step.last, lost, step.pending);
    expect(step).toEqual({ last: lost, scan: true, pending: null });
  });

  it('keeps the last status when only the error changes', () => {
    const first = link({ error: 'a' });
    const step = serialFollowUp(first, link({ error: 'b' }), null);
    expect(step.scan).toBe(false);
    expect(step.last).toBe(first);
  });
});
