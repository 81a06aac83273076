#!/usr/bin/env bash
# Runs bench/request_cost.mjs on a virtual screen (the developer build and
# bare_webkit_window must be built: scripts/build.sh). Run it alone in its own
# network namespace, as the end-to-end tests are.
exec "$(dirname "$0")/../scripts/bench-service.sh" bench/request_cost.mjs "$@"
