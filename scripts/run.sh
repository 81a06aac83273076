#!/usr/bin/env bash
# Installs what is missing, builds, starts the local development service and
# the program against it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh

data="${HARBELLE_DEVSERVICE_DATA:-$PWD/.devservice}"
if [ -f devservice/src/main.js ]; then
  scripts/devservice.sh start
  trap 'scripts/devservice.sh stop' EXIT
  export HARBELLE_DEV_CA="$data/ca.pem" HARBELLE_DEV_SERVER_CERT="$data/server.pem"
  # The update signing key the service made in its data folder.
  export HARBELLE_DEV_UPDATER_PUBKEY="$(base64 -w0 "$data/update-key.pub")"
  echo "Development service: https://127.0.0.1 (log: $data/devservice.log)"
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: running the program inside Xvfb (a virtual screen; nothing will be visible)."
  xvfb-run -a -s "-screen 0 1920x1080x24" build-dev/harbelle
  exit $?
fi
build-dev/harbelle
