#!/usr/bin/env bash
# Times the junction import's backup reader on a generated backup of about
# 100 MB holding 100,000 junction records, against `grep -c ZQOBJ` over the
# same file, and measures both peak memories (/usr/bin/time %M).
# Goals: at most 5 times grep's time; peak memory at most 1.5 times the
# records' own size.
#   usage: bench/backfill/run.sh [records]
set -euo pipefail
cd "$(dirname "$0")/../.."
records=${1:-100000}
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZQ_BENCH=ON -DZQ_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target bench_backfill_generate bench_backfill_parse >/dev/null
bin="$build/bench/backfill"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/backfill-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
backup="$scratch/backup.xml"
"$bin/bench_backfill_generate" "$backup" "$records"
size=$(stat -c %s "$backup")

# Best of three wall-clock runs, in milliseconds, after one run that warms
# the page cache; the peak memory (KiB) of the last run.
measure() {
  local best="" start end ms
  "$@" >/dev/null
  for _ in 1 2 3; do
    start=$(date +%s%N)
    /usr/bin/time -f %M -o "$scratch/rss" "$@" >"$scratch/out"
    end=$(date +%s%N)
    ms=$(( (end - start) / 1000000 ))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "$best $(cat "$scratch/rss")"
}

read -r grep_ms grep_kib < <(measure grep -c ZQOBJ "$backup")
read -r parse_ms parse_kib < <(measure "$bin/bench_backfill_parse" "$backup")
read -r count record_bytes <"$scratch/out"

awk -v size="$size" -v count="$count" -v rb="$record_bytes" \
    -v gm="$grep_ms" -v gk="$grep_kib" -v pm="$parse_ms" -v pk="$parse_kib" 'BEGIN {
  printf "backup: %.1f MB, %d junction records, records own %.1f MB\n", size/1e6, count, rb/1e6
  printf "grep -c ZQOBJ: %d ms, peak %.1f MB\n", gm, gk*1024/1e6
  printf "parse:         %d ms, peak %.1f MB\n", pm, pk*1024/1e6
  tr = gm > 0 ? pm/gm : 0; mr = pk*1024/rb
  printf "time %.2fx grep (goal <= 5), peak memory %.2fx the records (goal <= 1.5)\n", tr, mr
  exit !(tr <= 5 && mr <= 1.5)
}'
