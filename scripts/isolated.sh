#!/usr/bin/env bash
# Runs a command with its own pipe names and level word: a private network
# namespace (abstract sockets live there) and a private /dev/shm. Needs root
# (or unprivileged user namespaces). Handy when several builds test at once.
set -euo pipefail
if [ "$(id -u)" -eq 0 ]; then
  exec unshare --mount --net -- sh -c 'mount -t tmpfs tmpfs /dev/shm && exec "$@"' sh "$@"
else
  exec unshare --map-root-user --mount --net -- sh -c 'mount -t tmpfs tmpfs /dev/shm && exec "$@"' sh "$@"
fi
