#!/usr/bin/env bash
# Fails when an #include in src/ crosses an area boundary that
# docs/ARCHITECTURE.md forbids. Each area may include its own headers and
# those of the areas listed for it below; a new folder under src/ must be
# added here before it builds on anything but the core.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A may=(
  [core]=""
  [safepath]="core"
  [db]="core"
  [storage]="core"
  [api]="core safepath"
  [auth]="core"
  [transfer]="core db storage"
  [upload]="core storage safepath api"
  [download]="core storage safepath api"
  [copier]="core storage"
  [preview]="core api storage"
  [ipc]="core api"
  [envelope]="core api safepath"
  [watermark]="core api envelope"
  [collectionsync]="core api safepath"
  [agent]="core api auth safepath storage upload download copier"
  [daemon]="core api auth db ipc preview safepath storage transfer upload download copier envelope watermark collectionsync"
  [cli]="core api auth safepath storage upload download copier envelope watermark collectionsync agent"
)
# Single headers an area may include beyond its list: the command line
# starts the daemon, and never speaks to it.
declare -A may_file=(
  [cli]="daemon/daemon.h"
)

status=0
for dir in src/*/; do
  area=$(basename "$dir")
  if [[ ! -v may[$area] ]]; then
    echo "check-includes: src/$area is not in the table of scripts/check-includes.sh" >&2
    status=1
    continue
  fi
  allowed=" $area ${may[$area]} "
  files=" ${may_file[$area]:-} "
  while IFS=: read -r file line text; do
    target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/' <<<"$text")
    [[ $target == */* ]] || continue
    other=${target%%/*}
    [[ -d src/$other ]] || continue
    if [[ $allowed == *" $other "* || $files == *" $target "* ]]; then
      continue
    fi
    echo "$file:$line: $area may not include $target" >&2
    status=1
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$dir" --include='*.h' --include='*.cc' --include='*.c' --include='*.in' || true)
done
exit $status
