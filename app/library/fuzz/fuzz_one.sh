#!/usr/bin/env bash
# fuzz_one.sh FUZZER READER FIXTURES CORPUS SECONDS: fuzzes one reader, seeded with the
# fixtures of its kind (every fixture for "text"). A crash fails the test and leaves the
# input beside the corpus as crash-*.
set -euo pipefail
fuzzer=$1 reader=$2 fixtures=$3 corpus=$4 seconds=$5
mkdir -p "$corpus"
if [ "$reader" = text ] || [ "$reader" = pdf_rebuild ]; then
  cp -n "$fixtures"/*.* "$corpus"/ 2>/dev/null || true
elif [ "$reader" = plist ]; then
  cp -n "$fixtures"/*.webarchive "$corpus"/ 2>/dev/null || true  # web archives are binary property lists
elif [ "$reader" = epub ]; then
  cp -n "$fixtures"/epub/*.epub "$corpus"/ 2>/dev/null || true
elif [ "$reader" = readable ]; then
  cp -n "$fixtures"/*.html "$corpus"/ 2>/dev/null || true
else
  cp -n "$fixtures"/*."$reader" "$corpus"/ 2>/dev/null || true
fi
# the XML parts of the office documents as seeds of their own
case $reader in
  docx) [ -e "$corpus/seed-document.xml" ] || unzip -p "$fixtures/english.docx" word/document.xml >"$corpus/seed-document.xml" ;;
  odt) [ -e "$corpus/seed-content.xml" ] || unzip -p "$fixtures/english.odt" content.xml >"$corpus/seed-content.xml" ;;
esac
rm -f "$corpus"/*.py
exec "$fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=262144 \
  -artifact_prefix="$(dirname "$corpus")/crash-$reader-" -print_final_stats=1 "$corpus"
