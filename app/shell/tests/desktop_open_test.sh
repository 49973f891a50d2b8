#!/bin/sh
# The staged studio opens a project file named on its command line; with a session bus, a
# second launch hands its file to the window that already runs and ends at once.
# Needs a display (run under xvfb-run).
set -u
app="$1"
scratch=$(mktemp -d)
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null; done
  rm -rf "$scratch"
}
trap cleanup EXIT

make_project() {  # file bookId
  python3 - "$1" "$2" <<'PY'
import json, sys, zipfile
path, book = sys.argv[1], sys.argv[2]
doc = {"version": 1, "id": book, "title": book, "author": "", "sid": 0, "lang": "en",
       "chapters": [{"id": "c1", "title": "One", "lines": [{"id": "c1l1", "text": "Hi.", "status": "new"}]}]}
with zipfile.ZipFile(path, "w") as z:
    z.writestr("ovab.json", json.dumps({"format": 1, "bookId": book, "bookDir": "/elsewhere/" + book, "media": {}}))
    z.writestr("project.json", json.dumps(doc))
PY
}

wait_for() {  # file seconds
  i=0
  while [ ! -e "$1" ]; do
    i=$((i + 1))
    [ "$i" -gt $(($2 * 10)) ] && return 1
    sleep 0.1
  done
}

export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data"
export OV_STORE="$scratch/store"
mkdir -p "$HOME" "$scratch/run"
chmod 700 "$scratch/run"
make_project "$scratch/First Book.ovab" cli-one
make_project "$scratch/Second Book.ovab" cli-two

# No session bus: a lone window that opens the file once its page is ready.
env -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR="$scratch/run" "$app" "$scratch/First Book.ovab" "$scratch/ignored.ovab" \
  >"$scratch/one.log" 2>&1 &
pids="$pids $!"
if ! wait_for "$OV_STORE/Books/cli-one/project.json" 90; then
  echo "FAIL: the project named on the command line was not opened" >&2
  cat "$scratch/one.log" >&2
  exit 1
fi
kill $pids 2>/dev/null
wait 2>/dev/null
pids=""
echo "ok: command line"

# A session bus: the second launch hands its file over and ends.
if ! command -v dbus-run-session >/dev/null; then echo "skipped: no dbus-run-session"; exit 77; fi
XDG_RUNTIME_DIR="$scratch/run" dbus-run-session -- sh -c '
  "$1" >"$2/primary.log" 2>&1 &
  primary=$!
  i=0
  until gdbus introspect --session --dest org.orvane.AudiobookStudio --object-path /org/orvane/AudiobookStudio >/dev/null 2>&1; do
    i=$((i + 1)); [ $i -gt 600 ] && { echo "FAIL: the first window never registered" >&2; kill $primary; exit 1; }
    sleep 0.1
  done
  timeout 30 "$1" "$2/Second Book.ovab" >"$2/second.log" 2>&1 || { echo "FAIL: the second launch did not end" >&2; kill $primary; exit 1; }
  i=0
  until [ -e "$OV_STORE/Books/cli-two/project.json" ]; do
    i=$((i + 1)); [ $i -gt 900 ] && { echo "FAIL: the running window did not open the file" >&2; cat "$2/primary.log" >&2; kill $primary; exit 1; }
    sleep 0.1
  done
  kill -0 $primary || { echo "FAIL: the first window is gone" >&2; exit 1; }
  kill $primary
  exit 0
' sh "$app" "$scratch" || exit 1
echo "ok: handed to the running window"
