#!/usr/bin/env bash
# The Debian package as a user gets it: built by CPack from this build tree,
# checked by lintian, installed with apt on this machine, started once
# (-self-test), its udev rule and desktop entry checked, and purged again.
#   package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
pkg=ai-velmora-zedad

# Installing needs root: CI runs as root; elsewhere sudo must not ask.
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! sudo -n true 2>/dev/null; then
    echo "package test: needs root or password-less sudo to install the package" >&2
    exit 1
  fi
  as_root=(sudo -n)
fi
apt=("${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -y -q
     -o DPkg::Lock::Timeout=600 -o Dpkg::Use-Pty=0)

work=$(mktemp -d /tmp/zedad-package-XXXXXX)
# apt reads a local package as its own unprivileged user: let it in.
chmod 755 "$work"
purge() { "${apt[@]}" purge "$pkg" >/dev/null 2>&1 || true; }
cleanup() { purge; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "package test: $*" >&2; exit 1; }

# A package left by an earlier, interrupted run would hide what this one
# installs.
if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then purge; fi

t0=$SECONDS
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/out/${pkg}_*.deb)
echo "package test: built in $((SECONDS - t0)) s"
chmod 644 "$deb"

if ! lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1; then
  cat "$work/lintian.log"
  fail "lintian reports errors"
fi

# What the package holds.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' > "$work/contents"
for path in /usr/bin/$pkg /usr/lib/$pkg/$pkg-window /usr/share/applications/$pkg.desktop \
            /usr/lib/udev/rules.d/60-$pkg.rules /usr/share/icons/hicolor/scalable/apps/$pkg.svg \
            /usr/share/doc/$pkg/copyright /usr/share/doc/$pkg/changelog.gz \
            /usr/share/man/man1/$pkg.1.gz; do
  grep -qx "$path" "$work/contents" || fail "the package lacks $path"
done
for size in 16 24 32 48 64 128 256 512; do
  grep -qx "/usr/share/icons/hicolor/${size}x${size}/apps/$pkg.png" "$work/contents" ||
    fail "the package lacks the ${size}px icon"
done
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libwebkit2gtk-4.1-0 libgtk-3-0 libcurl4 libudev1; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
dpkg-deb -I "$deb" postinst | grep -q 'udevadm control --reload-rules' || fail "postinst does not reload udev rules"

echo "package test: checked in $((SECONDS - t0)) s"
"${apt[@]}" install --no-install-recommends "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt could not install the package"; }

echo "package test: installed in $((SECONDS - t0)) s"
out=$(/usr/bin/$pkg -self-test)
[[ $out == '{"passed":true,"version":"0.8.0","chip":"ESP32-C3","stub_bytes":'*',"factory":"AI-Velmora-Factory-Default-v1.1.2"}' ]] ||
  fail "unexpected self-test line: $out"
# The window half, where the program hands windowed starts over, runs too.
[[ $(/usr/lib/$pkg/$pkg-window -self-test) == "$out" ]] || fail "the window program does not run"
cmp -s /usr/lib/udev/rules.d/60-$pkg.rules "$source/packaging/linux/60-$pkg.rules" ||
  fail "the installed udev rule differs from the source's"
desktop-file-validate /usr/share/applications/$pkg.desktop || fail "the desktop entry is not valid"
[ -s /usr/share/icons/hicolor/48x48/apps/$pkg.png ] || fail "the 48px icon is not installed"

purge
[ ! -e /usr/bin/$pkg ] || fail "the program is still there after the purge"
[ ! -e /usr/lib/$pkg ] || fail "the window program is still there after the purge"
[ ! -e /usr/lib/udev/rules.d/60-$pkg.rules ] || fail "the udev rule is still there after the purge"
echo "package test: passed"
