#!/usr/bin/env bash
# Every staged program exists, finds all its shared libraries and starts: it prints its
# usage, or (a worker that takes no usage) its ready line.
set -u
stage=$1
fail=0
for prog in bin/orvane-studio libexec/orvane-studio/ovfast libexec/orvane-studio/ovvoice libexec/orvane-studio/ovtext; do
  exe="$stage/$prog"
  if [ ! -x "$exe" ]; then
    echo "FAIL: $prog is not staged"; fail=1; continue
  fi
  missing=$(ldd "$exe" | grep 'not found')
  if [ -n "$missing" ]; then
    echo "FAIL: $prog misses libraries:"; echo "$missing"; fail=1; continue
  fi
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY timeout 20 "$exe" --help 2>&1 </dev/null)
  if grep -q 'error while loading shared libraries' <<<"$out"; then
    echo "FAIL: $prog does not load: $out"; fail=1; continue
  fi
  if ! grep -qi -e 'usage' -e '"event":"ready"' <<<"$out"; then
    echo "FAIL: $prog --help printed neither usage nor ready line:"; echo "$out" | head -5; fail=1; continue
  fi
  echo "ok: $prog"
done
exit $fail
