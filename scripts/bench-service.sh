#!/usr/bin/env bash
# Runs a benchmark that needs the development service, set up as the
# end-to-end tests have it: a virtual screen and the service on 127.0.0.1:443.
# Run it inside a private network namespace when other services may be bound.
# Usage: scripts/bench-service.sh bench/<file>.mjs
set -uo pipefail
cd "$(dirname "$0")/.."
export HARBELLE_DEVSERVICE_DATA="$(mktemp -d)"
export HARBELLE_DEVSERVICE_LOG="$HARBELLE_DEVSERVICE_DATA/devservice.log"
# -noreset: a screen that resets when its last program leaves can stop answering.
Xvfb :97 -screen 0 1920x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill $xvfb_pid 2>/dev/null; scripts/devservice.sh stop' EXIT
scripts/devservice.sh start || exit 1
export HARBELLE_DEV_CA="$HARBELLE_DEVSERVICE_DATA/ca.pem" HARBELLE_DEV_SERVER_CERT="$HARBELLE_DEVSERVICE_DATA/server.pem"
# The service made a fresh update signing key in its data folder; trust its public half.
export HARBELLE_DEV_UPDATER_PUBKEY="$(base64 -w0 "$HARBELLE_DEVSERVICE_DATA/update-key.pub")"
export DISPLAY=:97 HARBELLE_BINARY="$PWD/build-dev/harbelle" HARBELLE_ARTIFACTS="$PWD/artifacts"
node "$@"
