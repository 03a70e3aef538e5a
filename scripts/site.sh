#!/usr/bin/env bash
# scripts/site.sh [fixture options]
# Builds and starts the community-site fixture for a demo, e.g.
#   scripts/site.sh -plays 200 -latency-ms 20 -port 8089
# then run the program with -origin http://127.0.0.1:8089 (a plain-web origin
# is for local fixtures only). Stops with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ZEDAD_SITE_BUILD:-build-site}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEDAD_TESTS=ON >/dev/null
cmake --build "$build" --target site_fixture
exec "$build/tests/site/site_fixture" "$@"
