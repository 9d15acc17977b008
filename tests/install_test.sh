#!/usr/bin/env bash
# Installs into a temporary prefix and checks that what lands there works.
set -euo pipefail
build="$1"
source="$2"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
"$prefix/bin/novarik-cli" --version
# Installed stripped: no debugging sections in the programs.
for program in "$prefix/bin/novarik-cli" "$prefix/bin/novarik-decoder"; do
  if readelf -S "$program" | grep -q '\.debug_info'; then echo "$program is not stripped" >&2; exit 1; fi
done
test -x "$prefix/bin/novarik-decoder"
desktop-file-validate "$prefix/share/applications/novarik-decoder.desktop"
grep -q '<glob pattern="\*.kss"/>' "$prefix/share/mime/packages/novarik-kiss-log.xml"
test -s "$prefix/share/icons/hicolor/scalable/apps/novarik-decoder.svg"

cp "$source/examples/sample-pass.kss" "$prefix/pass.kss"
"$prefix/bin/novarik-cli" --date-format dd.mm.yyyy "$prefix/pass.kss"
test -s "$prefix/pass.txt" && test -s "$prefix/pass.tlm" && test -s "$prefix/pass.bin"
echo "1 passed, 0 failed"
