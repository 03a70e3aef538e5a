#!/usr/bin/env bash
# Installs every Debian and npm package the project builds, tests and benchmarks with.
# The page tests drive Debian's chromium (never a downloaded browser); the CJK
# fonts let its screenshots show the Chinese pages as a user sees them.
# Idempotent: it only calls apt-get / npm when something is missing, and stays quiet otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

debian_packages=(
  build-essential cmake ninja-build pkg-config git
  libboost1.74-dev nlohmann-json3-dev libsimdjson-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev libudev-dev
  umockdev libumockdev-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  wrk hyperfine xdg-utils
  chromium fonts-noto-cjk
  libwebkit2gtk-4.1-dev librsvg2-bin
  xvfb xauth webkit2gtk-driver xdotool
  lintian desktop-file-utils dpkg-dev
  libsdbus-c++-dev dbus-daemon python3-dbus python3-gi
)

# Benchmarks also compare against nginx and fetch with curl: `bootstrap.sh bench`.
if [ "${1:-}" = bench ]; then debian_packages+=(nginx-light curl); fi

missing=()
for p in "${debian_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js may come from another package source that bundles npm; Debian's npm would clash with it.
if ! command -v npm >/dev/null 2>&1; then missing+=(nodejs npm); fi

if ((${#missing[@]})); then
  echo "bootstrap: installing ${missing[*]}" >&2
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq >/dev/null
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm packages are pinned by package-lock.json; `npm ci` only when node_modules is missing or stale.
if [ -f package.json ]; then
  if [ ! -f node_modules/.package-lock.json ] || ! cmp -s package-lock.json node_modules/.package-lock.json.src 2>/dev/null; then
    npm ci --no-audit --no-fund --loglevel=error >/dev/null
    cp package-lock.json node_modules/.package-lock.json.src
  fi
fi
