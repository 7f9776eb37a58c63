#!/usr/bin/env bash
# Benchmark of the stanza library on one migration batch of 160 edits (60
# value changes, 65 additions at the ends of named stanzas, 30 insertions at
# stanza heads, 5 new stanzas with an entry each at the end), against augtool
# (Puppet.lns, one batch session) and crudini (one call per edit, small file
# only), on a generated file of about 80 KB and one of about 8 MB.
#   usage: bench/stanza/run.sh [build folder]
#   Without a folder the bench preset is built (build/bench); a folder given
#   is used as it stands (say, one configured with -DZQ_PORTABLE_STDIO=ON).
#   LIB_RUNS, AUG_SMALL_RUNS, AUG_BIG_RUNS, CRUDINI_RUNS: runs per median;
#   SIZES="small" leaves out the 8 MB file.
# Prints for each tool the median wall time, the median CPU time (user and
# system: the fairer figure on a shared machine) and the peak resident size.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-}
lib_runs=${LIB_RUNS:-5}
aug_small_runs=${AUG_SMALL_RUNS:-3}
aug_big_runs=${AUG_BIG_RUNS:-1}
crudini_runs=${CRUDINI_RUNS:-1}
sizes_to_run=${SIZES:-small big}

for tool in augtool crudini; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is not installed" >&2; exit 2; }
done
if [ -z "$build" ]; then
  build=$root/build/bench
  (cd "$root" && cmake --preset bench >/dev/null &&
     cmake --build --preset bench -j 2 --target bench_stanza >/dev/null)
fi
driver=$(find "$build" -type f -name bench_stanza -perm -u+x | head -n 1)

work=$(mktemp -d /tmp/stzbench.XXXXXX)
trap 'rm -rf "$work"' EXIT

# median of the given column over the lines of a file
median() { sort -g -k"$2" "$1" | awk -v c="$2" '{v[NR]=$c} END {print v[int((NR+1)/2)]}'; }

# augtool commands for the batch: changes and additions are "set", an
# insertion at the head is "ins ... before the first child" then "set".
augscript() { # edits file, target file
  local base="/files$2"
  while IFS=$'\t' read -r kind stanza entry value; do
    case $kind in
      insert) printf 'ins %s before %s/%s/*[1]\nset %s/%s/%s %s\n' \
                "$entry" "$base" "$stanza" "$base" "$stanza" "$entry" "$value" ;;
      *) printf 'set %s/%s/%s %s\n' "$base" "$stanza" "$entry" "$value" ;;
    esac
  done <"$1"
  echo save
}

# crudini cannot insert at a stanza head: those edits become additions.
crudiniscript() { # edits file, target file
  while IFS=$'\t' read -r kind stanza entry value; do
    printf "crudini --set '%s' '%s' '%s' '%s'\n" "$2" "$stanza" "$entry" "$value"
  done <"$1"
}

# measure <label> <runs> <results file> <fresh copy of> <target> <command...>
measure() {
  local label=$1 runs=$2 results=$3 source=$4 target=$5
  shift 5
  : >"$results"
  for ((i = 0; i < runs; i++)); do
    cp "$source" "$target"
    "$driver" run "$@" >>"$results"
  done
  local added=$(( $(wc -l <"$target") - $(wc -l <"$source") ))
  grep -q '^\[new-stanza-4\]' "$target" || { echo "$label: the batch did not reach the end" >&2; exit 1; }
  printf '  %-9s wall %8.3f s  cpu %8.3f s  peak %7d KiB  (%d runs, %d lines added)\n' "$label" \
    "$(median "$results" 1)" "$(median "$results" 2)" "$(median "$results" 3)" "$runs" "$added"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", a / b }'; }

declare -A libwall libcpu sizes
for size in $sizes_to_run; do
  if [ $size = small ]; then stanzas=60; else stanzas=6000; fi
  file=$work/$size.conf edits=$work/$size.edits
  "$driver" gen "$file" "$edits" "$stanzas"
  printf '%s file: %d bytes, %d lines, %d stanzas, %d edits\n' "$size" "$(wc -c <"$file")" \
    "$(wc -l <"$file")" "$stanzas" "$(wc -l <"$edits")"

  measure library "$lib_runs" "$work/lib-$size" "$file" "$work/lib.conf" "$driver" lib "$work/lib.conf" "$edits"
  augscript "$edits" "$work/aug.conf" >"$work/$size.aug"
  augruns=$aug_small_runs; [ $size = big ] && augruns=$aug_big_runs
  measure augtool "$augruns" "$work/aug-$size" "$file" "$work/aug.conf" augtool -r / --noautoload \
    --transform "Puppet.lns incl $work/aug.conf" -f "$work/$size.aug"
  libwall[$size]=$(median "$work/lib-$size" 1); libcpu[$size]=$(median "$work/lib-$size" 2)
  printf '  library/augtool: wall %s, cpu %s\n' "$(ratio "${libwall[$size]}" "$(median "$work/aug-$size" 1)")" \
    "$(ratio "${libcpu[$size]}" "$(median "$work/aug-$size" 2)")"
  if [ $size = small ]; then
    crudiniscript "$edits" "$work/crudini.conf" >"$work/crudini.sh"
    measure crudini "$crudini_runs" "$work/crudini-$size" "$file" "$work/crudini.conf" bash "$work/crudini.sh"
    printf '  library/crudini: wall %s, cpu %s\n' "$(ratio "${libwall[$size]}" "$(median "$work/crudini-$size" 1)")" \
      "$(ratio "${libcpu[$size]}" "$(median "$work/crudini-$size" 2)")"
  fi
  sizes[$size]=$(wc -c <"$file")
done
[ -n "${libwall[big]:-}" ] && [ -n "${libwall[small]:-}" ] || exit 0
printf 'time per edit: small %.3f ms, big %.3f ms (cpu %.3f ms, %.3f ms); size x%.1f, time x%.1f (cpu x%.1f)\n' \
  "$(awk -v t="${libwall[small]}" 'BEGIN{print t/160*1000}')" "$(awk -v t="${libwall[big]}" 'BEGIN{print t/160*1000}')" \
  "$(awk -v t="${libcpu[small]}" 'BEGIN{print t/160*1000}')" "$(awk -v t="${libcpu[big]}" 'BEGIN{print t/160*1000}')" \
  "$(ratio "${sizes[big]}" "${sizes[small]}")" "$(ratio "${libwall[big]}" "${libwall[small]}")" \
  "$(ratio "${libcpu[big]}" "${libcpu[small]}")"
