#!/usr/bin/env bash
# Benchmark of confcarry38 against cat and sed on generated 3.8 files.
#   usage: bench/confcarry38/run.sh [runs]   (default 5 runs; medians shown)
# Builds confcarry38 in build/bench, generates a configuration-shaped input
# and a half-hits input of 64 MiB each (see gen.sh), and times, in turns:
#   cat IN > OUT
#   sed -e 's/post-max-read =/request-body-max-read =/' IN > OUT
#   confcarry38 IN OUT
#   dd if=IN of=OUT bs=128K   (for context: a plain read/write copy; GNU cat
#                              copies inside the kernel, copy_file_range)
# then peak memory of confcarry38 on an 80 KB input against the 64 MiB one.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
runs=${1:-5}

cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZQ_TESTS=OFF >/dev/null
cmake --build "$root/build/bench" --target confcarry38 >/dev/null
bin="$root/build/bench/bin/confcarry38"
sample="$root/examples/confcarry38/quorvexd.conf"

work=$(mktemp -d "${TMPDIR:-/tmp}/confcarry38-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
big=$((64 * 1024 * 1024))
for item in config:$big:config halfhits:$big:halfhits config:81920:small; do
  IFS=: read -r kind size name <<<"$item"
  bash "$here/gen.sh" "$kind" "$size" "$sample" > "$work/$name.conf"
  truncate -s "$size" "$work/$name.conf"
done

# One timed run: prints "<wall seconds> <peak KB>".
timed() {
  local start end
  rm -f "$work/out"
  start=$EPOCHREALTIME
  /usr/bin/time -f %M -o "$work/mem" "$@"
  end=$EPOCHREALTIME
  echo "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }') $(cat "$work/mem")"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -A wall mem
for input in config halfhits; do
  in="$work/$input.conf"
  for ((r = 1; r <= runs; r++)); do
    for tool in cat sed confcarry38 dd; do
      case $tool in
        cat) result=$(timed sh -c 'cat "$1" > "$2"' sh "$in" "$work/out") ;;
        sed) result=$(timed sh -c 'sed -e "s/post-max-read =/request-body-max-read =/" "$1" > "$2"' sh "$in" "$work/out") ;;
        confcarry38) result=$(timed "$bin" "$in" "$work/out") ;;
        dd) result=$(timed dd if="$in" of="$work/out" bs=128K status=none) ;;
      esac
      wall[$input.$tool]+="${result% *}"$'\n'
      mem[$input.$tool]+="${result#* }"$'\n'
    done
  done
done

echo "confcarry38 benchmark: 64 MiB inputs, $runs runs each, tools in turns, medians"
printf '%-10s %-12s %10s %12s\n' input tool "wall s" "peak KB"
declare -A med
for input in config halfhits; do
  for tool in cat sed confcarry38 dd; do
    med[$input.$tool]=$(printf '%s' "${wall[$input.$tool]}" | median)
    printf '%-10s %-12s %10.4f %12s\n' "$input" "$tool" "${med[$input.$tool]}" \
      "$(printf '%s' "${mem[$input.$tool]}" | median)"
  done
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo
echo "config:   confcarry38/cat = $(ratio "${med[config.confcarry38]}" "${med[config.cat]}") (goal <= 2.5)," \
     "confcarry38/sed = $(ratio "${med[config.confcarry38]}" "${med[config.sed]}") (goal <= 0.3)," \
     "dd/cat = $(ratio "${med[config.dd]}" "${med[config.cat]}")"
echo "halfhits: confcarry38/sed = $(ratio "${med[halfhits.confcarry38]}" "${med[halfhits.sed]}") (goal <= 0.5)"

small=$(timed "$bin" "$work/small.conf" "$work/out")
large=$(timed "$bin" "$work/config.conf" "$work/out")
echo "peak memory of confcarry38: ${small#* } KB at 80 KB input, ${large#* } KB at 64 MiB" \
     "(ratio $(ratio "${large#* }" "${small#* }"), goal: under 4096 KB and within 10%)"
