#!/usr/bin/env bash
# Checks that every include of our own goes down the layer table below: a file in a
# folder may include headers of its own folder and of the folders its row lists. The
# build reads the same table (one static library per folder, each seeing only the include
# folders of its row), so an upward include fails to compile as well as here.
# Usage: scripts/check-layers.sh   (exits 1 and lists the offending lines on a violation)
set -euo pipefail
cd "$(dirname "$0")/.."

# folder     : folders it may include besides itself (lowest layers first)
LAYER_TABLE='
ground      :
url         : ground
config      : ground
host        : ground
state       : ground url config host
disk        : ground url config host state
deeplink    : ground url config host state
platform    : ground url config host state
net         : ground url config host state
shell       : ground url config host state
cache       : ground url config host state net disk
fixtures    : ground url config host state platform net
api         : ground url config host state platform net cache
auth        : ground url config host state platform net cache api disk
download    : ground url config host state net disk
placement   : ground url config host state disk download
unpack      : ground url config host state disk download placement
worker      : ground url config host state platform net cache api disk download placement unpack
updates     : ground url config host state platform net cache api disk download placement unpack worker
launch      : ground url config host state platform net cache api disk download placement unpack worker updates
commands    : ground url config host state deeplink platform net cache api auth disk download placement unpack worker launch updates
lib         : ground url config host state deeplink platform net cache fixtures api auth disk download placement unpack worker launch updates commands
'

declare -A allowed
while IFS=: read -r folder deps; do
  folder=$(echo "$folder" | tr -d ' ')
  [ -n "$folder" ] || continue
  allowed[$folder]=" $folder $deps "
done <<<"$LAYER_TABLE"

# The executable's own files (main and the shell-to-core wiring) may include every folder.
top_level=(src/main.cpp src/lib/run.cpp)

status=0
while IFS= read -r file; do
  case " ${top_level[*]} " in *" $file "*) continue ;; esac
  if [[ $file == config/* ]]; then folder=config; else folder=$(echo "$file" | cut -d/ -f2); fi
  if [ -z "${allowed[$folder]+x}" ]; then
    echo "$file: folder '$folder' has no row in the layer table"
    status=1
    continue
  fi
  while IFS= read -r line; do
    target=$(echo "$line" | sed -E 's/^[0-9]+:#include "([a-z_]+)\/.*/\1/')
    case "${allowed[$folder]}" in *" $target "*) ;; *)
      echo "$file:${line%%:*}: '$folder' may not include '$target' (${line#*:})"
      status=1 ;;
    esac
  done < <(grep -n -E '^#include "[a-z_]+/' "$file" || true)
done < <(git ls-files --cached --others --exclude-standard 'src/*.h' 'src/*.cpp' 'config/*.h' 'config/*.cpp')

[ "$status" -eq 0 ] && echo "layers: every include goes down the table"
exit "$status"
