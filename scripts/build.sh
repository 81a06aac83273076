#!/usr/bin/env bash
# Builds the front end and the developer build of the program (build-dev/).
# With --release also the release build (build-release/).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

# The developer build's pages point at the local development service.
(cd web && npm run --silent build:dev -- --outDir dist-dev --emptyOutDir --logLevel warn)
cmake -S . -B build-dev -G Ninja "${launcher[@]}" -DHARBELLE_DEVELOPER_BUILD=ON -DHARBELLE_WEB_DIST="$PWD/web/dist-dev" >/dev/null
ninja -C build-dev -j"$jobs"

if [ "${1:-}" = "--release" ]; then
  (cd web && npm run --silent build -- --logLevel warn)
  cmake -S . -B build-release -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=Release -DHARBELLE_WEB_DIST="$PWD/web/dist" >/dev/null
  ninja -C build-release -j"$jobs" harbelle
fi
