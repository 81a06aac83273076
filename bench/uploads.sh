#!/usr/bin/env bash
# Runs bench/uploads.mjs on a virtual screen against a fresh development
# service (the developer build must be built: scripts/build.sh). Run it alone
# in its own network namespace, as the end-to-end tests are.
set -euo pipefail
cd "$(dirname "$0")/.."
export HARBELLE_DEVSERVICE_DATA="$(mktemp -d)"
export HARBELLE_DEVSERVICE_LOG="$HARBELLE_DEVSERVICE_DATA/devservice.log"
Xvfb :98 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill $xvfb_pid 2>/dev/null; scripts/devservice.sh stop' EXIT
scripts/devservice.sh start
export HARBELLE_DEV_CA="$HARBELLE_DEVSERVICE_DATA/ca.pem" HARBELLE_DEV_SERVER_CERT="$HARBELLE_DEVSERVICE_DATA/server.pem" DISPLAY=:98
node bench/uploads.mjs
