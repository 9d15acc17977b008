#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the Debian package and looks inside: files, Depends, maintainer scripts; validates
# the desktop entry and the AppStream metainfo; and checks that every option the programs'
# --help lists is in their manual page.
set -euo pipefail
build="$1"
source="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Every option of every command in the manual.
cli="$build/src/cli/novarik-cli"
man_cli="$build/man/novarik-cli.1"
missing=0
for sub in "" import channels series passes live; do
  for opt in $($cli $sub --help | grep -oE '(^|[ ,])--?[a-z][a-z-]*' | tr -d ' ,' | sort -u); do
    # The page writes each dash as \-.
    if ! grep -qF -- "$(printf '%s' "$opt" | sed 's/-/\\-/g')" "$man_cli"; then
      echo "novarik-cli ${sub:+$sub }$opt is not in the manual page" >&2; missing=1
    fi
  done
  [ -z "$sub" ] || grep -q "^\.B $sub\$" "$man_cli" || { echo "no section for $sub" >&2; missing=1; }
done
decoder="$build/src/app/novarik-decoder"
for opt in $(QT_QPA_PLATFORM=offscreen "$decoder" --help | grep -oE '(^|[ ,])--?[a-z][a-z-]*' | tr -d ' ,' | sort -u); do
  grep -qF -- "$(printf '%s' "$opt" | sed 's/-/\\-/g')" "$build/man/novarik-decoder.1" \
    || { echo "novarik-decoder $opt is not in the manual page" >&2; missing=1; }
done
# --help as a terminal shows it: within 80 columns, no checks' wording for value names.
for sub in "" import channels series passes live; do
  help="$($cli $sub --help)"
  if long="$(printf '%s\n' "$help" | awk 'length($0) > 80')" && [ -n "$long" ]; then
    echo "novarik-cli ${sub:+$sub }--help has lines over 80 columns:" >&2
    printf '%s\n' "$long" >&2; missing=1
  fi
  if printf '%s\n' "$help" | grep -E ':\{|:UINT|:INT|in \[|REQUIRED|:DIR|:FILE'; then
    echo "novarik-cli ${sub:+$sub }--help shows what checks a value, not what it is" >&2; missing=1
  fi
done
# grep reads it all: one that stops at the first match could leave printf a broken pipe.
printf '%s\n' "$($cli --help)" | grep '^  128+N  stopped by signal N' >/dev/null \
  || { echo "--help lacks the exit status of a stop" >&2; missing=1; }
# Usage errors are status 2 in every program.
status=0; "$build/tools/novarik-sample-pass" >/dev/null 2>&1 || status=$?
[ "$status" -eq 2 ] || { echo "novarik-sample-pass without arguments: status $status" >&2; missing=1; }
status=0; QT_QPA_PLATFORM=offscreen "$decoder" --no-such-option >/dev/null 2>&1 || status=$?
[ "$status" -eq 2 ] || { echo "novarik-decoder --no-such-option: status $status" >&2; missing=1; }
# Help, version and usage errors without any display (a server, an ssh session); Qt's own
# options are still Qt's.
for args in --help --version --no-such-option "-platform offscreen --version"; do
  want=0; [ "$args" = --no-such-option ] && want=2
  status=0
  # shellcheck disable=SC2086
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$decoder" $args \
    >"$work/headless.txt" 2>&1 || status=$?
  [ "$status" -eq "$want" ] || {
    echo "novarik-decoder $args without a display: status $status" >&2
    cat "$work/headless.txt" >&2; missing=1
  }
done
[ "$missing" -eq 0 ]
man -l "$man_cli" >/dev/null 2>&1 || groff -man -Tutf8 "$man_cli" >/dev/null

# The package.
(cd "$build" && cpack -G DEB -B "$work" >/dev/null)
deb="$(ls "$work"/novarik-decoder_*.deb)"
dpkg-deb -I "$deb" > "$work/info"
dpkg-deb -c "$deb" > "$work/files"
grep -q "^ Version: $(sed -n 's/^project(novarik VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")" "$work/info"
depends="$(grep '^ Depends:' "$work/info")"
for dep in libqt6widgets6 libqcustomplot2.1-qt6 libqt6svg6 libsqlite3-0 libpq5 libcurl4 libmosquitto1 liburiparser1 fonts-dejavu-core libc6; do
  echo "$depends" | grep -q "$dep" || { echo "Depends lacks $dep: $depends" >&2; exit 1; }
done
for f in ./usr/bin/novarik-cli ./usr/libexec/novarik/novarik-serve ./usr/bin/novarik-decoder ./usr/share/man/man1/novarik-cli.1.gz \
         ./usr/share/man/man1/novarik-decoder.1.gz ./usr/share/applications/novarik-decoder.desktop \
         ./usr/share/mime/packages/novarik-kiss-log.xml ./usr/share/metainfo/org.novarik.Decoder.metainfo.xml \
         ./usr/share/bash-completion/completions/novarik-cli \
         ./usr/share/icons/hicolor/scalable/apps/novarik-decoder.svg \
         ./usr/share/doc/novarik-decoder/copyright ./usr/share/doc/novarik-decoder/changelog.gz \
         ./usr/share/doc/novarik-decoder/README.md ./usr/share/novarik/limits.txt \
         ./usr/lib/systemd/system/novarik-serve.service; do
  grep -q " $f\$" "$work/files" || { echo "the package lacks $f" >&2; exit 1; }
done
dpkg-deb -e "$deb" "$work/control"
grep -q update-mime-database "$work/control/postinst"
grep -q update-desktop-database "$work/control/postrm"
dpkg-deb -x "$deb" "$work/root"
desktop-file-validate "$work/root/usr/share/applications/novarik-decoder.desktop"
appstreamcli validate --no-net "$work/root/usr/share/metainfo/org.novarik.Decoder.metainfo.xml" >/dev/null
grep -q '<project_license>GPL-3.0-or-later</project_license>' \
  "$work/root/usr/share/metainfo/org.novarik.Decoder.metainfo.xml"
# The copyright file is machine-readable (DEP-5) and names every piece the package carries with
# its licence: the program's, and uPlot's built into the server.
/usr/bin/python3 - "$work/root/usr/share/doc/novarik-decoder/copyright" <<'PY'
import sys
from debian import copyright

with open(sys.argv[1]) as f:
    c = copyright.Copyright(f, strict=True)
pieces = {p.files: p.license.synopsis for p in c.all_files_paragraphs()}
texts = {p.license.synopsis: p.license.text for p in c.all_license_paragraphs()}
assert pieces.get(('*',)) == 'GPL-3.0+', pieces
uplot = [s for f, s in pieces.items() if any('uplot' in x for x in f)]
assert uplot == ['Expat'], pieces
assert 'Permission is hereby granted' in texts['Expat'], texts.keys()
assert 'either version 3 of the License' in texts['GPL-3.0+'], texts.keys()
PY
bash -n "$work/root/usr/share/bash-completion/completions/novarik-cli"
grep -q -- '-j --jobs' "$work/root/usr/share/bash-completion/completions/novarik-cli"
grep -q '^ Recommends:.*bash-completion' "$work/info"
# The dashboard's service comes disabled: nothing enables or starts it on installing.
unit="$work/root/usr/lib/systemd/system/novarik-serve.service"
grep -q '^ExecStart=/usr/bin/novarik-cli serve ' "$unit"
grep -q '^DynamicUser=yes' "$unit"
! grep -q 'systemctl\|deb-systemd' "$work/control/postinst"
if command -v systemd-analyze >/dev/null 2>&1; then systemd-analyze verify "$unit" 2>&1 | grep -v 'not executable\|No such file' >&2 || true; fi
# Beside a station's radio software: the build's packages and this package install with GNU
# Radio and gr-satellites, and neither removes anything (Debian's default Boost for all).
beside="$(apt-get install -s --no-install-recommends $("$source/scripts/deps" --list) \
  "$deb" gnuradio gr-satellites 2>&1)" || {
  printf '%s\n' "$beside" >&2; echo "the build's packages do not install beside GNU Radio" >&2
  exit 1
}
if removed="$(printf '%s\n' "$beside" | grep '^Remv')"; then
  printf '%s\n' "$removed" >&2
  echo "installing beside GNU Radio and gr-satellites would remove the packages above" >&2
  exit 1
fi
# Debian's own checks of a package: no error and no warning.
if ! tags="$(lintian --fail-on error,warning --tag-display-limit 0 "$deb" 2>&1)"; then
  printf '%s\n' "$tags" >&2; echo "lintian finds fault with $deb" >&2; exit 1
fi
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"
echo "1 passed, 0 failed"
