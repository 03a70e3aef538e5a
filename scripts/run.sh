#!/usr/bin/env bash
# Installs what is missing, builds the program (Release) and starts it with the
# given arguments: in its window when a display is present, else headless
# (open the URL that the program prints).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEDAD_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target ai-velmora-zedad
has_mode=0
for a in "$@"; do
  case "$a" in -headless|--headless|-headless=*|--headless=*|-self-test*|--self-test*|-h|-help|--h|--help) has_mode=1 ;; esac
done
if [ "$has_mode" = 0 ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  set -- -headless "$@"
fi
exec build/ai-velmora-zedad "$@"
