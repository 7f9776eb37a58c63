#!/usr/bin/env bash
# A fleet's upgrade against one policy store: N hosts run
# `policyseed_tool -c` at once (N = 1, 8, 32), against an SQLite store file
# and against a PostgreSQL store in a throwaway cluster on this machine
# (scripts/pgcluster.sh, a Unix socket).  Per N and store: the whole
# fleet's wall time, and each run's time (median and worst).  Every run
# must succeed and every host's server object be there.
#   usage: bench/fleet/run.sh [N...]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/bench
cmake --preset bench >/dev/null
cmake --build --preset bench -j 2 --target policyseed_tool policystore >/dev/null
bin=$(pwd)/$build/bin
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1 8 32)

if [ -z "${ZQ_TEST_PG_URI:-}" ]; then
  exec bash scripts/pgcluster.sh run -- bash "$0" "${sizes[@]}"
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/fleet-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export ZQ_ADMIN_PASSWORD="bench-Pass-5519"   # a scratch store's password
failed=0
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"

# fleet <store> <n>: "<total ms> <median ms> <worst ms>", every run checked.
fleet() {
  local store=$1 n=$2 start end i
  printf '%s\n' "$ZQ_ADMIN_PASSWORD" | ZQ_POLICY_STORE="$store" "$bin/policystore" init >/dev/null
  start=$(date +%s%N)
  for ((i = 0; i < n; i++)); do
    (
      s=$(date +%s%N)
      ZQ_POLICY_STORE="$store" "$bin/policyseed_tool" -c -h "web$i" 2>"$scratch/err.$i" ||
        echo "policyseed_tool -h web$i failed: $(cat "$scratch/err.$i")" >&2
      echo $(( ($(date +%s%N) - s) / 1000000 )) >"$scratch/ms.$i"
    ) &
  done
  wait
  end=$(date +%s%N)
  local shown; shown=$(ZQ_POLICY_STORE="$store" "$bin/policystore" show)
  for ((i = 0; i < n; i++)); do
    grep -q "^  /Quorvex/web$i (type 5)" <<<"$shown" || { echo "web$i missing" >&2; failed=1; }
    [ -s "$scratch/err.$i" ] && failed=1
  done
  sort -n "$scratch"/ms.* | awk -v total=$(( (end - start) / 1000000 )) \
    '{ t[NR] = $1 } END { printf "%d %d %d\n", total, t[int((NR + 1) / 2)], t[NR] }'
  rm -f "$scratch"/ms.* "$scratch"/err.*
}

printf '%6s | %-26s | %-26s\n' "" "SQLite file" "PostgreSQL (Unix socket)"
printf '%6s | %8s %8s %8s | %8s %8s %8s\n' hosts "total ms" "median" "worst" "total ms" "median" "worst"
round=0
for n in "${sizes[@]}"; do
  round=$((round + 1))
  read -r st sm sw < <(fleet "$scratch/store$round.db" "$n")
  db="fleet$round"
  psql -X -q "$ZQ_TEST_PG_URI" -c "CREATE DATABASE $db" >/dev/null
  read -r pt pm pw < <(fleet "${ZQ_TEST_PG_URI/\/postgres\?//$db?}" "$n")
  printf '%6d | %8d %8d %8d | %8d %8d %8d\n' "$n" "$st" "$sm" "$sw" "$pt" "$pm" "$pw"
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
[ $failed -eq 0 ] || { echo "some runs failed" >&2; exit 1; }
