#!/usr/bin/env bash
# Starts the local development service in the background on https://127.0.0.1
# and waits until it answers. Prints its pid file's path. Data: .devservice/.
# Usage: scripts/devservice.sh start|stop
set -euo pipefail
cd "$(dirname "$0")/.."
data="${HARBELLE_DEVSERVICE_DATA:-$PWD/.devservice}"
pidfile="$data/pid"
log="${HARBELLE_DEVSERVICE_LOG:-$data/devservice.log}"
case "${1:-start}" in
  start)
    mkdir -p "$data"
    if [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then exit 0; fi
    node devservice/src/main.js --data "$data" --host 127.0.0.1 --port 443 >"$log" 2>&1 &
    echo $! >"$pidfile"
    # A busy machine may take a while to start node and make the keys.
    for _ in $(seq 1 600); do
      grep -q "DEVSERVICE READY" "$log" 2>/dev/null && exit 0
      kill -0 "$(cat "$pidfile")" 2>/dev/null || { cat "$log"; exit 1; }
      sleep 0.1
    done
    echo "the development service did not start; its log:"; cat "$log"; exit 1
    ;;
  stop)
    if [ -f "$pidfile" ]; then kill "$(cat "$pidfile")" 2>/dev/null || true; rm -f "$pidfile"; fi
    ;;
esac
