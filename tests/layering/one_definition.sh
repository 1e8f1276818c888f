#!/usr/bin/env bash
# Every function of the plug-in is defined once in its archive. A stand-in
# left beside the code that replaces it would otherwise be linked silently
# in its place, whichever the linker meets first.
set -euo pipefail
archive=${1:?usage: one_definition.sh LIBRARY}
twice=$(nm -C --defined-only "$archive" |
  awk '/\.o:$/ { object = $1; next }
       $2 == "T" { $1 = ""; $2 = ""; name = substr($0, 3); count[name]++; where[name] = where[name] " " object }
       END { for (name in count) if (count[name] > 1) print name ":" where[name] }')
if [ -n "$twice" ]; then
  echo "defined more than once:"
  echo "$twice"
  exit 1
fi
