#!/usr/bin/env bash
# Builds and runs every test: a plain build, then the suite again under
# AddressSanitizer with UndefinedBehaviorSanitizer, under ThreadSanitizer and
# optimised (Release: -O3 brings its own warnings and its own bugs).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)

# Debug unless the arguments name a build type: cmake lets a later -D win.
run() {
  local dir=$1; shift
  echo "== $dir" >&2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
}

run build
run build-asan -DVYRAIM_SANITIZE=address
run build-tsan -DVYRAIM_SANITIZE=thread
run build-rel -DCMAKE_BUILD_TYPE=Release

# The libFuzzer targets, built with clang: 2,000 new inputs each from a
# fixed seed on top of the corpora the builds above replayed.
echo "== fuzz" >&2
scripts/fuzz.sh build-fuzz 2000

# The live bridge against the real Linux stack, with the optimised build's
# binaries (it skips, and says so, where namespaces or TAPs cannot be made).
echo "== live end to end" >&2
tests/live/e2e.sh build-rel
