#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Each folder of src/ includes and links only the folders below it, and only the window and
# the program that starts it include Qt. Fails naming every include or link that breaks the
# order.
set -euo pipefail
src="$1/src"
declare -A allowed=(
  [formatting]=""
  [kiss]=""
  [url]=""
  [files]="formatting"
  [protocol]="formatting kiss"
  [report]="formatting"
  [limits]="formatting kiss protocol files"
  [run]="formatting kiss protocol files report"
  [export]="formatting protocol limits"
  [archive]="formatting files protocol limits"
  [explore]="formatting files protocol limits archive"
  [live]="formatting kiss protocol files report run limits archive"
  [upload]="formatting files protocol limits archive"
  [mqtt]="formatting kiss protocol files report run limits export url archive live"
  [session]="formatting kiss protocol files report run limits export url archive live upload mqtt"
  [query]="formatting protocol limits export archive"
  [web]="formatting url protocol limits export archive explore query"
  [cli]="formatting kiss protocol files report run limits export url archive live upload mqtt session query web"
  [ui]="formatting kiss protocol files report run limits export url archive live explore upload mqtt session"
  [app]="formatting limits ui"
)
status=0
for dir in "$src"/*/; do
  folder="$(basename "$dir")"
  if [[ ! -v allowed[$folder] ]]; then
    echo "src/$folder: a folder with no place in the order; add it to $0"
    status=1
    continue
  fi
  for file in "$dir"*.cpp "$dir"*.hpp; do
    [ -e "$file" ] || continue
    while IFS= read -r line; do
      target="${line#*\"}"
      target="${target%%/*}"
      [ "$target" = "$folder" ] && continue
      if [[ " ${allowed[$folder]} " != *" $target "* ]]; then
        echo "${file#"$1"/}: includes $target/, which is not below $folder/"
        status=1
      fi
    done < <(grep -E '^#include "[a-z_]+/' "$file" || true)
    if [ "$folder" != ui ] && [ "$folder" != app ] && grep -qE '^#include <Q' "$file"; then
      echo "${file#"$1"/}: includes Qt outside the window"
      status=1
    fi
  done
  # What a folder's libraries and programs link: the same folders, so that nothing it may not
  # include reaches it through the linker.
  if [ -f "$dir/CMakeLists.txt" ]; then
    for library in $(tr '\n' ' ' < "$dir/CMakeLists.txt" |
        grep -oE 'target_link_libraries\([^)]*\)' | grep -oE 'novarik_[a-z_]+' || true); do
      target="${library#novarik_}"
      case "$target" in console) target=cli ;; esac
      [ "$target" = "$folder" ] && continue
      if [[ " ${allowed[$folder]} " != *" $target "* ]]; then
        echo "src/$folder/CMakeLists.txt: links $library, which is not below $folder/"
        status=1
      fi
    done
  fi
done
exit $status
