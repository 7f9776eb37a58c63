#!/usr/bin/env bash
# Runs the built fuzz targets for a bounded time each.
#   usage: fuzz/run.sh <fuzz build folder> <seconds per target> [target name]
# Without a name every target runs in turn; ctest runs one per test
# (fuzz.<name>).  Longer runs by hand: give more seconds.  A crash fails the
# run and leaves its input in the build folder.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run.sh <build folder> <seconds> [name]}" && pwd)
seconds=${2:-20}
only=${3:-}
status=0
ran=0
for folder in "$here"/*/; do
  name=$(basename "$folder")
  [ -z "$only" ] || [ "$name" = "$only" ] || continue
  binary=$(find "$build" -type f -name "fuzz_$name" -perm -u+x | head -n 1)
  [ -n "$binary" ] || continue
  ran=$((ran + 1))
  corpus="$build/corpus-$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "$folder/seeds" ] && seeds=("$folder/seeds")
  echo "fuzz: $name for ${seconds}s"
  if ! (cd "$build" && "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
        -print_final_stats=0 "$corpus" "${seeds[@]}" >"$build/fuzz-$name.log" 2>&1); then
    tail -n 40 "$build/fuzz-$name.log" >&2
    status=1
  fi
done
if [ "$ran" -eq 0 ]; then
  echo "fuzz: no target ${only:+named $only }built in $build" >&2
  exit 1
fi
exit $status
