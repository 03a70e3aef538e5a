#!/bin/sh
# The corpus replay fails on an input it cannot read, instead of replaying
# it as empty input: a missing file, a folder entry that is a dangling link
# or a pipe, and a file whose read fails (/proc/self/mem answers its first
# page with an I/O error, for every user, root included). Readable inputs
# pass and are counted.
#   replay_refusals_test.sh REPLAY
set -u
replay=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0

refused() {  # NAME ARGS...: the replay must end with status 1 and say why
  name=$1
  shift
  "$replay" "$@" >"$dir/out" 2>"$dir/err"
  status=$?
  if [ "$status" -ne 1 ] || ! grep -q "cannot read" "$dir/err"; then
    echo "FAIL $name: status $status, stderr: $(cat "$dir/err")"
    failures=$((failures + 1))
  fi
  if grep -q "passed" "$dir/out"; then
    echo "FAIL $name: reported a pass: $(cat "$dir/out")"
    failures=$((failures + 1))
  fi
}

mkdir "$dir/good" "$dir/dangling" "$dir/pipe"
printf 'abc' >"$dir/good/a"
printf '\300\001\002\300' >"$dir/good/b"
cp "$dir/good/a" "$dir/dangling/a"
ln -s "$dir/nowhere" "$dir/dangling/z"
cp "$dir/good/a" "$dir/pipe/a"
mkfifo "$dir/pipe/p"

refused missing-file "$dir/good/a" "$dir/missing"
refused dangling-link "$dir/dangling"
refused pipe "$dir/pipe"
refused read-error /proc/self/mem

"$replay" "$dir/good" "$dir/good/a" >"$dir/out" 2>"$dir/err"
status=$?
if [ "$status" -ne 0 ] || [ "$(cat "$dir/out")" != "3 passed, 0 failed" ]; then
  echo "FAIL readable inputs: status $status, out: $(cat "$dir/out"), err: $(cat "$dir/err")"
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] && echo "replay refusals: all passed"
exit "$failures"
