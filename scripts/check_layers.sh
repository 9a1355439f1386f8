#!/usr/bin/env bash
# The layers of src/ depend one way: platform <- common <- protocol <-
# transport <- api <- capi, with display beside transport. Every include of a
# project header names its folder, and a file includes headers of its own
# folder and of the folders below it only:
#
#   check_layers.sh SOURCE_DIR WORK_DIR
#
# The rule is first run on a scratch tree in WORK_DIR holding one break of
# each kind, which it must find, then on SOURCE_DIR/src, which must have none.
set -euo pipefail
source_dir=$1
work=$2

# What each folder of src/ may include besides itself (svapi: the public headers).
declare -A allowed=(
  [platform]=""
  [common]="platform"
  [protocol]="common platform svapi"
  [transport]="protocol common platform svapi"
  [display]="protocol common platform svapi"
  [api]="transport display protocol common platform svapi"
  [capi]="api transport display protocol common platform svapi"
)
project_folders=" ${!allowed[*]} svapi "

# check_tree SRC: prints one line per include that breaks the rule.
check_tree() {
  local src=$1 layer file line target folder
  for layer in "${!allowed[@]}"; do
    [ -d "$src/$layer" ] || continue
    while IFS= read -r -d '' file; do
      while IFS= read -r line; do
        if [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]*)\" ]]; then
          target=${BASH_REMATCH[1]}
          if [[ $target != */* ]]; then
            echo "${file#"$src"/}: \"$target\" names no folder"
            continue
          fi
        elif [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<([^\>]*)\> ]]; then
          target=${BASH_REMATCH[1]}
          [[ $target == */* && $project_folders == *" ${target%%/*} "* ]] || continue
        else
          continue
        fi
        folder=${target%%/*}
        if [[ $folder != "$layer" && " ${allowed[$layer]} " != *" $folder "* ]]; then
          echo "${file#"$src"/}: $layer includes $target"
        fi
      done <"$file"
    done < <(find "$src/$layer" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) -print0)
  done
}

# The rule itself: a scratch tree with one break of each kind.
rm -rf "$work"
mkdir -p "$work/src/platform" "$work/src/common" "$work/src/display" "$work/src/transport"
printf '#include "platform/Fine.h"\n#include "common/Log.h"\n' >"$work/src/platform/Up.cpp"
printf '#include <cstdio>\n  #  include <display/Window.h>\n' >"$work/src/platform/Angle.h"
printf '#include "Near.h"\n' >"$work/src/common/Bare.cpp"
printf '#include "transport/Beside.h"\n#include "common/Fine.h"\n' >"$work/src/display/Beside.cpp"
printf '#include "display/Fine.h"\n' >"$work/src/transport/Beside.cpp"
expected=$(printf '%s\n' \
  "common/Bare.cpp: \"Near.h\" names no folder" \
  "display/Beside.cpp: display includes transport/Beside.h" \
  "platform/Angle.h: platform includes display/Window.h" \
  "platform/Up.cpp: platform includes common/Log.h" \
  "transport/Beside.cpp: transport includes display/Fine.h")
found=$(check_tree "$work/src" | sort)
if [ "$found" != "$expected" ]; then
  echo "FAIL: the rule does not find the planted breaks; expected:" >&2
  echo "$expected" >&2
  echo "found:" >&2
  echo "$found" >&2
  exit 1
fi

found=$(check_tree "$source_dir/src" | sort)
if [ -n "$found" ]; then
  echo "FAIL: includes against the direction of the layers:" >&2
  echo "$found" >&2
  exit 1
fi
echo "layer checks: ok"
