#!/usr/bin/env bash
# Installs the build to a fresh prefix and checks the programs find their private libraries
# there, not in the build tree.
set -u
build=$1
prefix=$(mktemp -d /tmp/ovab-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null || { echo "FAIL: cmake --install"; exit 1; }
fail=0
for prog in bin/orvane-studio libexec/orvane-studio/ovfast libexec/orvane-studio/ovvoice libexec/orvane-studio/ovtext; do
  exe="$prefix/$prog"
  [ -x "$exe" ] || { echo "FAIL: $prog not installed"; fail=1; continue; }
  libs=$(ldd "$exe")
  if grep -q 'not found' <<<"$libs"; then echo "FAIL: $prog:"; grep 'not found' <<<"$libs"; fail=1; continue; fi
  if grep -q "$build/stage" <<<"$libs"; then echo "FAIL: $prog loads from the build tree"; fail=1; continue; fi
  echo "ok: $prog"
done
[ -d "$prefix/share/orvane-studio/web" ] || { echo "FAIL: page not installed"; fail=1; }
for f in share/applications/org.orvane.AudiobookStudio.desktop share/mime/packages/org.orvane.AudiobookStudio.xml; do
  [ -f "$prefix/$f" ] || { echo "FAIL: $f not installed"; fail=1; }
done
exit $fail
