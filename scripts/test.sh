#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the C++
# tests (CTest), the front end's (Vitest), the development service's (node)
# and the end-to-end tests of the real program under Xvfb.
# With end-to-end test files as arguments it builds the developer build only
# and runs just those files (for working on one area); HARBELLE_E2E_NO_BUILD=1
# runs them on the developer build that is there (to run them again and again).
set -uo pipefail
cd "$(dirname "$0")/.."
only=("$@")
if ((${#only[@]})) && [ -n "${HARBELLE_E2E_NO_BUILD:-}" ] && [ -x build-dev/harbelle ]; then
  echo "=== using the developer build that is there"
else
  scripts/deps.sh || exit 1
  if ((${#only[@]})); then scripts/build.sh || exit 1; else scripts/build.sh --release || exit 1; fi
fi

artifacts="${HARBELLE_ARTIFACTS:-$PWD/artifacts}"
mkdir -p "$artifacts"
failed=()
step() {
  local name="$1"; shift
  echo "=== $name"
  if "$@"; then echo "=== $name: passed"; else echo "=== $name: FAILED"; failed+=("$name"); fi
}

if ((${#only[@]} == 0)); then
step "C++ tests" ctest --test-dir build-dev --output-on-failure -j"$(nproc)"
if [ -f web/package.json ]; then
  step "front-end type check" bash -c "cd web && npm run --silent typecheck"
  step "front-end tests" bash -c "cd web && npm test --silent"
fi
[ -f devservice/package.json ] && step "development service tests" bash -c "cd devservice && npm test --silent"
fi

# End to end: one virtual screen and one development service for all tests.
export HARBELLE_DEVSERVICE_DATA="$(mktemp -d)"
export HARBELLE_DEVSERVICE_LOG="$artifacts/devservice.log"
# Xvfb picks a free display and names it once it takes clients: no test
# starts before the screen is there, and a screen left by another run is no matter.
# It never resets: a reset each time the last program leaves can stop it from
# answering new clients, and every later start then waits on the screen for ever.
displayfile="$(mktemp)"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$displayfile" >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill $xvfb_pid 2>/dev/null; rm -f "$displayfile"; scripts/devservice.sh stop' EXIT
until [ -s "$displayfile" ]; do
  kill -0 $xvfb_pid 2>/dev/null || { echo "Xvfb did not start"; exit 1; }
  sleep 0.05
done
if [ -f devservice/src/main.js ]; then
  scripts/devservice.sh start || failed+=("development service start")
  export HARBELLE_DEV_CA="$HARBELLE_DEVSERVICE_DATA/ca.pem" HARBELLE_DEV_SERVER_CERT="$HARBELLE_DEVSERVICE_DATA/server.pem"
  # The service made a fresh update signing key in its data folder; trust its public half.
  export HARBELLE_DEV_UPDATER_PUBKEY="$(base64 -w0 "$HARBELLE_DEVSERVICE_DATA/update-key.pub")"
fi
export DISPLAY=":$(head -n1 "$displayfile")" HARBELLE_BINARY="$PWD/build-dev/harbelle" HARBELLE_ARTIFACTS="$artifacts"
# Test files that change the shared service for everyone run on their own,
# after the others: the upload tests set its part size and fault object paths,
# the frame road slows and drops the route probe that every program measures.
# So do the ones that measure how long a preview holds the page's thread: a
# second program beside them would be measured with it.
alone=(tests/e2e/uploads.test.mjs tests/e2e/frame.test.mjs
  tests/e2e/previewBudget.test.mjs tests/e2e/previewLong.test.mjs tests/e2e/previewMarkup.test.mjs
  tests/e2e/previewPdf.test.mjs tests/e2e/previewTextSvg.test.mjs tests/e2e/previewWord.test.mjs tests/e2e/previewWordShared.test.mjs)
if ((${#only[@]})); then given=("${only[@]}"); else given=(tests/e2e/*.test.mjs); fi
options=(); shared=(); own=()
for f in "${given[@]}"; do
  case "$f" in
    -*) options+=("$f") ;;
    *) if [[ " ${alone[*]} " == *" $f "* ]]; then own+=("$f"); else shared+=("$f"); fi ;;
  esac
done
if ((${#shared[@]})); then step "end-to-end tests" node --test --test-concurrency=2 "${options[@]}" "${shared[@]}"; fi
for f in "${own[@]}"; do step "end-to-end tests on their own: $f" node --test "${options[@]}" "$f"; done

if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All test suites passed."
