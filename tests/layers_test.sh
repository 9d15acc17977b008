#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Each folder of src/ includes and links only the folders below it, and only the window and
# the program that starts it include Qt. Fails naming every include or link that breaks the
# order.
set -euo pipefail
src="$1/src"
# The order is the README's table of folders (its "May use" column), so that the two cannot
# disagree; a folder may use only folders of rows above its own.
readme="$1/README.md"
declare -A allowed=()
seen=" "
status=0
while IFS= read -r row; do
  folder="$(sed -E 's/^\| `([a-z_]+)\/` \|.*/\1/' <<<"$row")"
  uses="$(sed -E 's/.*\| ([^|]*) \|$/\1/' <<<"$row")"
  [ "$uses" = "—" ] && uses=""
  uses="${uses//,/}"
  for used in $uses; do
    if [[ "$seen" != *" $used "* ]]; then
      echo "README.md: $folder/ may use $used/, which is not in a row above it"
      status=1
    fi
  done
  allowed[$folder]="$uses"
  seen+="$folder "
done < <(grep -E '^\| `[a-z_]+/` \|' "$readme")
if [ "${#allowed[@]}" -eq 0 ]; then
  echo "README.md: no table of folders found"
  exit 1
fi
for dir in "$src"/*/; do
  folder="$(basename "$dir")"
  if [[ ! -v allowed[$folder] ]]; then
    echo "src/$folder: a folder with no place in the order; give it a row in README.md's table"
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
