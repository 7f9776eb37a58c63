#!/usr/bin/env bash
# Benchmark of confcarry38 against cat and sed on four generated 3.8 files
# of 64 MiB each, all written by us:
#   sample    the sample quorvexd.conf followed by copies of its lines that
#             no rule touches, over and over (gen.sh config)
#   dense     short lines, a stanza header every 45 lines or so, entries and
#             comments that name entries and near-misses (gen_shapes.cpp)
#   nearmiss  comment lines full of near-misses of the anchors (gen_shapes.cpp)
#   halfhits  every other line one that a rule rewrites (gen.sh halfhits)
#
#   usage: bench/confcarry38/run.sh [runs]   (default 5; medians shown)
#   BASELINE=/path/to/an/older/confcarry38   times that binary too, in turn
#   TMPDIR=/dev/shm                          inputs and outputs in memory
#
# For each input the tools run in turns, RUNS times over:
#   cat IN > OUT
#   sed -e 's/post-max-read =/request-body-max-read =/' IN > OUT
#   confcarry38 IN OUT        (writes a new file, fsyncs it, renames it)
# and the medians are printed with the ratios side by side, twice: by wall
# time, and by processor time (user + system), which stays steady when
# others share the machine.  Then the peak memory of confcarry38 at 80 KB
# and at 256 MiB of input.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
runs=${1:-5}
baseline=${BASELINE:-}

build=$root/build/bench
(cd "$root" && cmake --preset bench >/dev/null &&
   cmake --build --preset bench -j 2 --target confcarry38 bench_confcarry38_gen bench_confcarry38_timed >/dev/null)
bin="$build/bin/confcarry38"
gen="$build/bench/confcarry38/bench_confcarry38_gen"
timer="$build/bench/confcarry38/bench_confcarry38_timed"
sample="$root/examples/confcarry38/quorvexd.conf"

work=$(mktemp -d "${TMPDIR:-/tmp}/confcarry38-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
big=$((64 * 1024 * 1024))
shapes="sample dense nearmiss halfhits"
make_input() { # name size
  case $1 in
    sample) bash "$here/gen.sh" config "$2" "$sample" ;;
    halfhits) bash "$here/gen.sh" halfhits "$2" "$sample" ;;
    *) "$gen" "$1" "$2" ;;
  esac > "$work/$1.conf"
  truncate -s "$2" "$work/$1.conf"
}
for shape in $shapes; do make_input "$shape" "$big"; done

# One timed run: prints "<wall s> <cpu s> <peak KB>".
timed() {
  rm -f "$work/out"
  "$timer" "$@"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

tools="cat sed confcarry38"
[ -n "$baseline" ] && tools="$tools baseline"
declare -A wall cpu mem
for shape in $shapes; do
  in="$work/$shape.conf"
  for ((r = 1; r <= runs; r++)); do
    for tool in $tools; do
      case $tool in
        cat) result=$(timed sh -c 'cat "$1" > "$2"' sh "$in" "$work/out") ;;
        sed) result=$(timed sh -c 'sed -e "s/post-max-read =/request-body-max-read =/" "$1" > "$2"' sh "$in" "$work/out") ;;
        confcarry38) result=$(timed "$bin" "$in" "$work/out") ;;
        baseline) result=$(timed "$baseline" "$in" "$work/out") ;;
      esac
      read -r w c m <<<"$result"
      wall[$shape.$tool]+="$w"$'\n'
      cpu[$shape.$tool]+="$c"$'\n'
      mem[$shape.$tool]+="$m"$'\n'
    done
  done
done

echo "confcarry38 benchmark: 64 MiB inputs in $(dirname "$work"), $runs runs each, tools in turns, medians"
for measure in wall cpu; do
  echo
  echo "by $measure time (s)"
  head="$(printf '%-9s %8s %8s %8s %8s %8s %8s' input cat sed cc38 cc38/cat cc38/sed "peak KB")"
  [ -n "$baseline" ] && head="$head $(printf '%9s %10s %10s' before before/cat before/sed)"
  echo "$head"
  declare -A med=()
  for shape in $shapes; do
    for tool in $tools; do
      if [ $measure = wall ]; then values=${wall[$shape.$tool]}; else values=${cpu[$shape.$tool]}; fi
      med[$shape.$tool]=$(printf '%s' "$values" | median)
    done
    line="$(printf '%-9s %8.4f %8.4f %8.4f %8s %8s %8s' "$shape" "${med[$shape.cat]}" "${med[$shape.sed]}" \
      "${med[$shape.confcarry38]}" "$(ratio "${med[$shape.confcarry38]}" "${med[$shape.cat]}")" \
      "$(ratio "${med[$shape.confcarry38]}" "${med[$shape.sed]}")" \
      "$(printf '%s' "${mem[$shape.confcarry38]}" | median)")"
    [ -n "$baseline" ] && line="$line $(printf '%9.4f %10s %10s' "${med[$shape.baseline]}" \
      "$(ratio "${med[$shape.baseline]}" "${med[$shape.cat]}")" "$(ratio "${med[$shape.baseline]}" "${med[$shape.sed]}")")"
    echo "$line"
  done
done
echo "goals: sample, dense, nearmiss: cc38/cat <= 2.0 and cc38/sed <= 0.2; halfhits: cc38/sed <= 0.4"

rm -f "$work"/{sample,nearmiss,halfhits}.conf
make_input dense 81920 && mv "$work/dense.conf" "$work/small.conf"
"$gen" dense $((256 * 1024 * 1024)) > "$work/huge.conf"
small=$(timed "$bin" "$work/small.conf" "$work/out")
huge=$(timed "$bin" "$work/huge.conf" "$work/out")
echo "peak memory of confcarry38 (dense input): ${small##* } KB at 80 KB," \
     "${huge##* } KB at 256 MiB (ratio $(ratio "${huge##* }" "${small##* }"); goal: under 4096 KB and flat)"
