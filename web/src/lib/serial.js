// The `error` field is left out on purpose: the bridge re-reports every failed attempt while no
// device answers, and those repeats must not trigger rescans.
export function serialSignature(serial) {
  const text = (v) => (v === null || v === undefined ? '' : String(v));
  return [
    serial?.connected ? '1' : '0',
    text(serial?.path),
    text(serial?.deviceId),
    text(serial?.boardType),
    text(serial?.firmwareVersion),
  ].join('|');
}

export function rescanTest(last, next, pending) {
  if (serialSignature(last) === serialSignature(next)) return false;
  if (pending != null && (next?.deviceId === pending || next?.connected !== true)) return false;
  return true;
}

// Returns what the root should do with one delivered `serial`: the new last status, whether a
// scan starts, and the pending device id afterwards.
export function serialFollowUp(last, next, pending) {
  let nextLast = last;
  let scan = false;
  if (last == null) {
    nextLast = next;
  } else if (rescanTest(last, next, pending)) {
    nextLast = next;
    scan = true;
  } else if (serialSignature(last) !== serialSignature(next)) {
    nextLast = next;
  }
  const nextPending = pending != null && next?.deviceId === pending ? null : pending;
  return { last: nextLast, scan, pending: nextPending };
}
