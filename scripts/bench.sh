#!/usr/bin/env bash
# scripts/bench.sh [NAME]
# Builds the benchmarks (Release, -DZEDAD_BENCH=ON) in build-bench and runs
# bench NAME, or every benchmark when no name is given. Each prints JSON lines.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh bench
build=build-bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEDAD_BENCH=ON -DZEDAD_SANITIZE=OFF >/dev/null
if [ $# -gt 0 ]; then
  cmake --build "$build" --target "bench_$1"
  exec "$build/bench/bench_$1"
fi
cmake --build "$build" --target benchmarks
status=0
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  "$b" || status=1
done
exit $status
