#!/usr/bin/env bash
# Runs every built fuzz target for a bounded time.
#   usage: fuzz/run.sh <fuzz build folder> <seconds per target>
# Longer runs by hand: give more seconds.  A crash fails the run and leaves
# its input in the build folder.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run.sh <build folder> <seconds>}" && pwd)
seconds=${2:-20}
status=0
for folder in "$here"/*/; do
  name=$(basename "$folder")
  binary=$(find "$build" -type f -name "fuzz_$name" -perm -u+x | head -n 1)
  [ -n "$binary" ] || continue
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
exit $status
