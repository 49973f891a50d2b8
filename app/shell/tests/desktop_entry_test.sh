#!/bin/sh
# The desktop entry is valid, and a ".ovab" file (any case) resolves to the project type once
# the MIME package is installed in a scratch data folder.
set -eu
desktop="$1"
mimexml="$2"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

desktop-file-validate "$desktop"
grep -q '^MimeType=application/x-orvane-project;$' "$desktop"

mkdir -p "$scratch/mime/packages"
cp "$mimexml" "$scratch/mime/packages/"
XDG_DATA_HOME="$scratch" update-mime-database "$scratch/mime"
printf 'PK\003\004' > "$scratch/My Book.ovab"
printf 'PK\003\004' > "$scratch/LOUD.OVAB"
for f in "My Book.ovab" "LOUD.OVAB"; do
  type=$(XDG_DATA_HOME="$scratch" XDG_DATA_DIRS="$scratch:/usr/share" \
         gio info -a standard::content-type "$scratch/$f" | sed -n 's/^ *standard::content-type: //p')
  if [ "$type" != "application/x-orvane-project" ]; then
    echo "$f resolved to '$type'" >&2
    exit 1
  fi
done
echo "ok"
