#!/usr/bin/env bash
# scripts/package.sh
# Builds the program (Release) and its Debian package, and checks the package
# with lintian. The .deb lands in build-package/package/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
build=${ZEDAD_PACKAGE_BUILD:-build-package}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEDAD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/package/ai-velmora-zedad_*.deb)
lintian --fail-on error "$deb"
echo "$deb"
