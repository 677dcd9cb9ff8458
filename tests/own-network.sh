#!/bin/sh
# Runs a command in a network namespace of its own, with only its loopback up, for tests that need
# the app's fixed port: the port is theirs whatever holds it on the machine (a running app, another
# suite), and nothing they start can reach what listens outside. Root takes the namespace
# directly. Another user takes it inside a user namespace and then maps its own uid back in a
# second one, so the command runs as that same user without capabilities, as it would outside.
set -eu
PATH=$PATH:/usr/sbin:/sbin
if [ "$(id -u)" -eq 0 ]; then
  exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec unshare --user --map-root-user --net -- sh -c \
  'ip link set lo up && uid=$1 gid=$2 && shift 2 &&
   exec unshare --user --map-user="$uid" --map-group="$gid" -- "$@"' \
  sh "$(id -u)" "$(id -g)" "$@"
