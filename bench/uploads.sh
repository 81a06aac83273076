#!/usr/bin/env bash
# Runs bench/uploads.mjs on a virtual screen against a fresh development
# service (the developer build must be built: scripts/build.sh). Run it alone
# in its own network namespace, as the end-to-end tests are.
exec "$(dirname "$0")/../scripts/bench-service.sh" bench/uploads.mjs "$@"
