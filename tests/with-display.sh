#!/usr/bin/env bash
# Runs a command under its own Xvfb display and its own session bus, so toolkit tests need no
# desktop and can run side by side.
set -euo pipefail
dir=$(mktemp -d)
# Only the abstract socket, which belongs to the network namespace: a server in a namespace of its
# own (tests/own-network.sh) finds every number free there, and with the socket file in the shared
# /tmp/.X11-unix it would take over another server's file, whose clients then hang.
Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp -nolisten unix 3>"$dir/display" >/dev/null 2>&1 &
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
# Nothing of the user's own desktop: no Wayland session to open windows on, a runtime folder of
# its own (the tray writes its icons there, as a running app does in the user's), and the data and
# cache folders of the HOME a test gives the program, not where the user's own app keeps its own.
unset WAYLAND_DISPLAY XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME
mkdir -m 700 "$dir/runtime"
export XDG_RUNTIME_DIR="$dir/runtime"
# Keep the accessibility bus out of the private session.
export NO_AT_BRIDGE=1
dbus-run-session -- "$@"
