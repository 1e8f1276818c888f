#!/usr/bin/env bash
# The driver's include arrows point down only: each module includes itself,
# the ground floor and the modules below it. The record layouts that the
# ADAPTER embeds are the one exception (they include nothing but base/).
set -euo pipefail
driver=${1:?usage: include_arrows.sh DRIVER_DIR}
cd "$driver"

# Top first.
order=(plugin entry ioctl filter redirect connection arp fragment proto_mini base)
embedded="arp/arp_probe.h connection/entry_table.h fragment/fragment.h"

rank() {
  local i
  for i in "${!order[@]}"; do [ "${order[$i]}" = "$1" ] && { echo "$i"; return; }; done
  echo -1
}

bad=0
for module in "${order[@]}"; do
  [ -d "$module" ] || continue
  mine=$(rank "$module")
  while IFS=: read -r file line text; do
    target=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"$text")
    other=${target%%/*}
    theirs=$(rank "$other")
    [ "$theirs" -lt 0 ] && continue  # not a driver module
    [ "$theirs" -ge "$mine" ] && continue
    case " $embedded " in *" $target "*) [ "$module" = proto_mini ] && continue ;; esac
    echo "$file:$line: $module includes $target, which is above it"
    bad=1
  done < <(grep -rnE '#include "[a-z_]+/' "$module" || true)
done
# The embedded layouts include nothing of the driver but base/.
for header in $embedded; do
  if grep -nE '#include "[a-z_]+/' "$header" | grep -vE '"(base|kernel|host)/'; then
    echo "$header: an embedded record layout includes more than base/"
    bad=1
  fi
done
exit $bad
