#!/usr/bin/env bash
# The junction import at real sizes, on backups written by us in three
# shapes (see generate_backup.cpp):
#   1. the backup reader alone on a 100 MB backup of 100,000 junctions,
#      against `grep -c ZQOBJ` over the same file; goals: at most 5 times
#      grep's time, peak memory at most 1.5 times the records' own size;
#   2. backfill_tool end to end (login, reading, the "import" task into a
#      policy store, closing the store) for 10,000 and 100,000 junctions of
#      about 1000 bytes, 585,000 junctions of about 110 bytes (a 100 MB
#      backup) and one junction of 100 MB; each into a fresh store, then
#      again over itself.  Per run: wall-clock and CPU time, peak memory,
#      the store's size, the write-ahead log's largest size seen during the
#      run (sampled every 50 ms) and its size afterwards.
#   Goals for the import: 100,000 junctions (100 MB) end to end in at most
#   5 times its parse alone, 585,000 small ones in at most 15 times; ten
#   times the junctions in at most about ten times the time (judged at
#   1.2 x); again over itself in at most 0.7 times the first import, the
#   store then at most 1.1 times its size after the first; peak memory at
#   most the records' total plus 1.5 times the largest record plus 32 MiB.
# BACKEND=pg runs the imports into a PostgreSQL store instead, in a
# throwaway cluster on this machine (scripts/pgcluster.sh); the store's
# size is then the database's (pg_database_size, its catalog included).
# Each run is timed once.  On SQLite the time goals are judged on CPU time
# (user plus system): on a machine shared with other work the wall-clock
# times, shown beside them with the load average, mostly measure the
# others.  On PostgreSQL the server does the import's work, so they are
# judged on wall-clock time.
#   usage: [BACKEND=pg] bench/backfill/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/bench
cmake --preset bench >/dev/null
cmake --build --preset bench -j 2 --target bench_backfill_generate bench_backfill_parse \
      backfill_tool policyseed_tool policystore >/dev/null
gen="$build/bench/backfill"
bin="$build/bin"
backend=${BACKEND:-sqlite}
if [ "$backend" = pg ] && [ -z "${ZQ_TEST_PG_URI:-}" ]; then
  exec bash scripts/pgcluster.sh run -- bash "$0"
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/backfill-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export ZQ_ADMIN_PASSWORD="bench-Pass-5519"   # a scratch store's password
missed=0
echo "store: $backend; load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"

# The store for one backup: a file, or a new database of the cluster.
make_store() {
  if [ "$backend" = pg ]; then
    psql -X -q "$ZQ_TEST_PG_URI" -c "CREATE DATABASE $1" >/dev/null
    echo "${ZQ_TEST_PG_URI/\/postgres\?//$1?}"
  else
    echo "$scratch/$1.db"
  fi
}
store_size() {
  if [ "$backend" = pg ]; then
    psql -X -A -t "$1" -c "SELECT pg_database_size(current_database())"
  else
    stat -c %s "$1"
  fi
}
drop_store() {
  if [ "$backend" = pg ]; then
    psql -X -q "$ZQ_TEST_PG_URI" -c "DROP DATABASE $2" >/dev/null
  else
    rm -f "$1" "$1-wal" "$1-shm"
  fi
}

# Runs a command once: "<wall ms> <cpu ms> <peak KiB>", its output in $scratch/out.
run_once() {
  local start end
  start=$(date +%s%N)
  /usr/bin/time -f "%M %U %S" -o "$scratch/time" "$@" >"$scratch/out"
  end=$(date +%s%N)
  read -r kib user sys <"$scratch/time"
  awk -v w=$(( (end - start) / 1000000 )) -v u="$user" -v s="$sys" -v k="$kib" \
      'BEGIN { printf "%d %d %d\n", w, (u + s) * 1000, k }'
}

goal() {  # goal <text> <awk condition>
  if awk "BEGIN { exit !($2) }"; then echo "  met:    $1"; else echo "  MISSED: $1"; missed=1; fi
}

# --- 1. the reader against grep -------------------------------------------
"$gen/bench_backfill_generate" "$scratch/std100k.xml" 100000 standard
"$gen/bench_backfill_parse" "$scratch/std100k.xml" >/dev/null   # warms the page cache
read -r grep_ms _ grep_kib < <(run_once grep -c ZQOBJ "$scratch/std100k.xml")
read -r parse_ms _ parse_kib < <(run_once "$gen/bench_backfill_parse" "$scratch/std100k.xml")
read -r count record_bytes largest <"$scratch/out"
echo "reader: $count records, $((record_bytes / 1000000)) MB of records"
echo "  grep -c ZQOBJ: $grep_ms ms, peak $((grep_kib / 1024)) MiB; reader: $parse_ms ms, peak $((parse_kib / 1024)) MiB"
goal "reader time $(awk -v a=$parse_ms -v b=$grep_ms 'BEGIN{printf "%.2f", a/b}') x grep (<= 5)" "$parse_ms <= 5 * $grep_ms"
goal "reader peak $(awk -v a=$parse_kib -v b=$record_bytes 'BEGIN{printf "%.2f", a*1024/b}') x the records (<= 1.5)" "$parse_kib * 1024 <= 1.5 * $record_bytes"

# --- 2. the import end to end ----------------------------------------------
# import <store> <backup>: runs backfill_tool, sampling the log's size.
# Prints "<wall ms> <cpu ms> <peak KiB> <store bytes> <largest log bytes> <log bytes after>".
import() {
  local store=$1 backup=$2 start end pid size logmax=0
  start=$(date +%s%N)
  ZQ_POLICY_STORE="$store" /usr/bin/time -f "%M %U %S" -o "$scratch/time" \
    "$bin/backfill_tool" -s quorvexd-web1 -f "$backup" -v HV3.7.1 &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    size=0
    [ "$backend" = pg ] || size=$(stat -c %s "$store-wal" 2>/dev/null || echo 0)
    (( size > logmax )) && logmax=$size
    sleep 0.05
  done
  wait "$pid" || { echo "backfill_tool failed" >&2; exit 1; }
  end=$(date +%s%N)
  read -r kib user sys <"$scratch/time"
  awk -v w=$(( (end - start) / 1000000 )) -v u="$user" -v s="$sys" -v k="$kib" \
      -v st="$(store_size "$store")" -v lm="$logmax" \
      -v la="$(stat -c %s "$store-wal" 2>/dev/null || echo 0)" \
      'BEGIN { printf "%d %d %d %d %d %d\n", w, (u + s) * 1000, k, st, lm, la }'
}

printf '\n%-22s %9s %-15s | %-31s | %-31s\n' "" "" "parse" "first import" "again over itself"
printf '%-22s %9s %7s %7s | %7s %7s %6s %8s | %7s %7s %6s %8s\n' backup junctions "ms" "cpu ms" \
       "ms" "cpu ms" "MiB" "store MB" "ms" "cpu ms" "MiB" "store MB"
declare -A first_cpu
for shape in "10000 standard std10k" "100000 standard std100k" "585000 small small585k" "100 one one100mb"; do
  read -r n kind name <<<"$shape"
  backup="$scratch/$name.xml"
  [ -f "$backup" ] || "$gen/bench_backfill_generate" "$backup" "$n" "$kind"
  read -r p_ms p_cpu _ < <(run_once "$gen/bench_backfill_parse" "$backup")
  read -r count record_bytes largest <"$scratch/out"
  store=$(make_store "$name")
  printf '%s\n' "$ZQ_ADMIN_PASSWORD" | ZQ_POLICY_STORE="$store" "$bin/policystore" init >/dev/null
  ZQ_POLICY_STORE="$store" "$bin/policyseed_tool" -c -h web1
  read -r f_ms f_cpu f_kib f_store f_logmax f_log < <(import "$store" "$backup")
  read -r a_ms a_cpu a_kib a_store a_logmax a_log < <(import "$store" "$backup")
  drop_store "$store" "$name"
  printf '%-22s %9d %7d %7d | %7d %7d %6d %8.1f | %7d %7d %6d %8.1f\n' \
         "$name ($(( $(stat -c %s "$backup") / 1000000 )) MB)" "$count" "$p_ms" "$p_cpu" \
         "$f_ms" "$f_cpu" $((f_kib / 1024)) "$(awk -v s=$f_store 'BEGIN{print s/1e6}')" \
         "$a_ms" "$a_cpu" $((a_kib / 1024)) "$(awk -v s=$a_store 'BEGIN{print s/1e6}')"
  printf '%-22s log: largest %.1f MB during the first import, %.1f MB during the second; %d and %d bytes after\n' \
         "" "$(awk -v s=$f_logmax 'BEGIN{print s/1e6}')" "$(awk -v s=$a_logmax 'BEGIN{print s/1e6}')" "$f_log" "$a_log"
  # The time judged: the program's CPU time on SQLite, the wall-clock
  # time on PostgreSQL (the server's work is not the program's).
  if [ "$backend" = pg ]; then f_t=$f_ms a_t=$a_ms p_t=$p_ms unit="ms"; else f_t=$f_cpu a_t=$a_cpu p_t=$p_cpu unit="cpu ms"; fi
  first_cpu[$name]=$f_t
  peak_goal=$(awk -v t=$record_bytes -v l=$largest 'BEGIN{printf "%d", (t + 1.5 * l) / 1024 + 32 * 1024}')
  goal "$name peak $((f_kib / 1024)) MiB <= records $((record_bytes / 1048576)) MiB + 1.5 x largest record + 32 MiB = $((peak_goal / 1024)) MiB" \
       "$f_kib <= $peak_goal && $a_kib <= $peak_goal"
  goal "$name again $a_t $unit <= 0.7 x first $f_t $unit" "$a_t <= 0.7 * $f_t"
  goal "$name store after again $a_store bytes <= 1.1 x after the first $f_store" "$a_store <= 1.1 * $f_store"
  if [ "$kind" != standard ] || [ "$n" = 100000 ]; then
    factor=5; [ "$kind" = small ] && factor=15
    goal "$name end to end $f_t $unit <= $factor x its parse $p_t $unit ($(awk -v a=$f_t -v b=$p_t 'BEGIN{printf "%.1f", b ? a/b : 0}') x; wall $f_ms ms against $p_ms ms)" \
         "$f_t <= $factor * $p_t"
  fi
  rm -f "$backup"
done
goal "10 x the junctions (std10k to std100k) in $(awk -v a=${first_cpu[std100k]} -v b=${first_cpu[std10k]} 'BEGIN{printf "%.1f", a/b}') x the CPU time (<= 12)" \
     "${first_cpu[std100k]} <= 12 * ${first_cpu[std10k]}"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $missed
