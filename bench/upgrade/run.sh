#!/usr/bin/env bash
# Benchmark of quorvex-upgrade's own work around a 3.8 upgrade: the backup
# set (copy, SHA-256, fsync), the rename into place, and the rollback
# (checksums verified, then every file put back), against the floor of that
# work done by the system's tools.
#   usage: bench/upgrade/run.sh [runs]   (default 5 runs; medians shown)
# Inputs: configuration-shaped 3.8 files of 1, 16 and 64 MiB
# (bench/confcarry38/gen.sh).  Timed, in turns, on each:
#   confcarry38 IN OUT                        the upgrade step alone
#   cp IN COPY && sha256sum COPY && sync -f   the backup's floor
#   quorvex-upgrade apply                     check + backup set + step + rename
#   quorvex-upgrade rollback                  verify + restore
# Beside them, from the set's log of each apply: the driver's own time
# (apply less its steps) and the share of the lock and the state record,
# which must stay under 5 % of apply at 16 MiB.
# Goals: apply within confcarry38 + 2 x the backup floor + 0.1 s; rollback,
# which reads the copy twice (checksums first, then the restore) and the
# restored file once more, within 3 x the backup floor + 0.1 s; the driver's
# peak memory the same (within 1 MiB) for every size: it streams the files.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
runs=${1:-5}

(cd "$root" && cmake --preset bench >/dev/null &&
   cmake --build --preset bench -j 2 --target quorvex-upgrade confcarry38 >/dev/null)
bin="$root/build/bench/bin"
sample="$root/examples/confcarry38/quorvexd.conf"

work=$(mktemp -d "${TMPDIR:-/tmp}/upgrade-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# One timed run: prints "<wall seconds> <peak KB>".
timed() {
  local start end
  start=$EPOCHREALTIME
  /usr/bin/time -f %M -o "$work/mem" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; return 1; }
  end=$EPOCHREALTIME
  echo "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }') $(cat "$work/mem")"
}

printf 'quorvex-upgrade benchmark: %s runs each, medians\n' "$runs"
printf '%-8s %12s %12s %12s %12s %14s %12s %12s %10s\n' size "confcarry38" "backup floor" "apply" "rollback" \
  "apply peak KB" "apply steps" "driver own" "lock+rec"
status=0
declare -A peak
for mib in 1 16 64; do
  size=$((mib * 1024 * 1024))
  bash "$root/bench/confcarry38/gen.sh" config "$size" "$sample" >"$work/input.conf"
  truncate -s "$size" "$work/input.conf"
  declare -A wall=()
  for ((r = 1; r <= runs; r++)); do
    rm -rf "$work/install" "$work/copy" "$work/out" "$work/state"
    mkdir -p "$work/install"
    cp "$work/input.conf" "$work/install/quorvexd.conf"
    sync -f "$work/install/quorvexd.conf"
    result=$(timed "$bin/confcarry38" "$work/install/quorvexd.conf" "$work/out")
    wall[cc]+="${result% *}"$'\n'
    result=$(timed sh -c 'cp "$1" "$2" && sha256sum "$2" && sync -f "$2"' sh "$work/install/quorvexd.conf" "$work/copy")
    wall[floor]+="${result% *}"$'\n'
    result=$(timed "$bin/quorvex-upgrade" --quorvexd-conf="$work/install/quorvexd.conf" \
                   --backup-dir="$work/install/backups" --state-dir="$work/state" apply)
    wall[apply]+="${result% *}"$'\n'
    peak[$mib]=${result#* }
    # "apply: T s in all, S s in the steps, B s in the lock and state record"
    if figures=$(grep -h '^apply: .* in all' "$work"/install/backups/*/log 2>/dev/null); then
      read -r _ total _ _ _ steps _ _ _ _ book _ <<<"$figures"
      wall[steps]+="$steps"$'\n'
      wall[own]+="$(awk -v t="$total" -v s="$steps" 'BEGIN { printf "%.4f", t - s }')"$'\n'
      wall[book]+="$book"$'\n'
    fi
    result=$(timed "$bin/quorvex-upgrade" --quorvexd-conf="$work/install/quorvexd.conf" \
                   --backup-dir="$work/install/backups" --state-dir="$work/state" rollback)
    wall[rollback]+="${result% *}"$'\n'
    cmp -s "$work/input.conf" "$work/install/quorvexd.conf" || { echo "rollback did not restore the input" >&2; exit 1; }
  done
  cc=$(median <<<"${wall[cc]}"); floor=$(median <<<"${wall[floor]}")
  apply=$(median <<<"${wall[apply]}"); rollback=$(median <<<"${wall[rollback]}")
  steps=$(median <<<"${wall[steps]:-0}"); own=$(median <<<"${wall[own]:-0}"); book=$(median <<<"${wall[book]:-0}")
  printf '%-8s %12s %12s %12s %12s %14s %12s %12s %10s\n' "${mib} MiB" "$cc" "$floor" "$apply" "$rollback" \
    "${peak[$mib]}" "$steps" "$own" "$book"
  if [ "$mib" -eq 16 ] && awk -v b="$book" -v a="$apply" 'BEGIN { exit !(b > 0.05 * a) }'; then
    echo "  goal missed: the lock and state record take $book s, over 5 % of apply"; status=1
  fi
  if awk -v a="$apply" -v c="$cc" -v f="$floor" 'BEGIN { exit !(a > c + 2 * f + 0.1) }'; then
    echo "  goal missed: apply $apply s > confcarry38 + 2 x floor + 0.1 s"; status=1
  fi
  if awk -v r="$rollback" -v f="$floor" 'BEGIN { exit !(r > 3 * f + 0.1) }'; then
    echo "  goal missed: rollback $rollback s > 3 x floor + 0.1 s"; status=1
  fi
done
spread=$(( ${peak[64]} - ${peak[1]} ))
echo "driver peak memory: ${peak[1]} KB at 1 MiB, ${peak[64]} KB at 64 MiB (goal: within 1024 KB)"
if [ "${spread#-}" -gt 1024 ]; then echo "  goal missed: peak memory grows with the file"; status=1; fi
exit "$status"
