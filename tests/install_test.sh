#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs into a temporary prefix and checks that what lands there works.
set -euo pipefail
build="$1"
source="$2"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
"$prefix/bin/novarik-cli" --version
# Installed stripped: no debugging sections in the programs.
for program in "$prefix/bin/novarik-cli" "$prefix/libexec/novarik/novarik-serve" "$prefix/bin/novarik-decoder"; do
  if readelf -S "$program" | grep -q '\.debug_info'; then echo "$program is not stripped" >&2; exit 1; fi
done
test -x "$prefix/bin/novarik-decoder"
desktop-file-validate "$prefix/share/applications/novarik-decoder.desktop"
grep -q '<glob pattern="\*.kss"/>' "$prefix/share/mime/packages/novarik-kiss-log.xml"
test -s "$prefix/share/icons/hicolor/scalable/apps/novarik-decoder.svg"

cp "$source/examples/sample-pass.kss" "$prefix/pass.kss"
"$prefix/bin/novarik-cli" --date-format dd.mm.yyyy "$prefix/pass.kss"
test -s "$prefix/pass.txt" && test -s "$prefix/pass.tlm" && test -s "$prefix/pass.bin"

# A decode loads no HTTP or TLS library; serve finds its server program where it was installed.
if ldd "$prefix/bin/novarik-cli" | grep -E 'httplib|libssl|libcurl|libcrypto'; then
  echo "novarik-cli loads network libraries at every start" >&2; exit 1
fi
"$prefix/bin/novarik-cli" import --archive "$prefix/a.sqlite" --station T "$prefix/pass.kss" >/dev/null
"$prefix/bin/novarik-cli" serve --archive "$prefix/a.sqlite" --listen 127.0.0.1:0 >"$prefix/serve.txt" &
serving=$!
for _ in $(seq 100); do grep -q 'at http' "$prefix/serve.txt" && break; sleep 0.1; done
kill "$serving"; wait "$serving" || true
grep -q "^serving $prefix/a.sqlite at http://127.0.0.1:" "$prefix/serve.txt"
echo "1 passed, 0 failed"
