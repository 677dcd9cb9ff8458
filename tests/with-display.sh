#!/usr/bin/env bash
# Runs a command under its own Xvfb display and its own session bus, so toolkit tests need no
# desktop and can run side by side.
set -euo pipefail
dir=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 3>"$dir/display" >/dev/null 2>&1 &
xvfb=$!
# Wait for the server to be gone: on its way out it unlinks its socket, which a server started
# next could already have taken over under the same display number.
trap 'kill $xvfb 2>/dev/null && wait $xvfb 2>/dev/null || true; rm -rf "$dir"' EXIT
for _ in $(seq 200); do
  [ -s "$dir/display" ] && break
  kill -0 $xvfb 2>/dev/null || { echo "Xvfb did not start" >&2; exit 1; }
  sleep 0.05
done
export DISPLAY=":$(head -n1 "$dir/display")"
# Keep the accessibility bus out of the private session.
export NO_AT_BRIDGE=1
dbus-run-session -- "$@"
