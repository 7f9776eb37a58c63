#!/usr/bin/env bash
# confcarry37 benchmark: the sample migration (examples/confcarry37) on the
# sample 3.9 file and on the same file grown about 100-fold (filler stanzas
# and comments between the target stanzas, the same targets), each set
# beside a batch of the same number of edits made through the stanza
# library on the same file (editbatch).  Prints the median wall time of
# RUNS runs (default 11) and the peak resident memory (/usr/bin/time %M).
#
# The migration keeps a recovery record for the whole run (one extra copy
# of the file and four fsyncs: record, its folder, the file, the folder
# again); the batch keeps none, so the record's cost is inside the ratio.
#
# Goals: the migration at most 1.5x its batch; time no worse than linear in
# the 3.9 file's size; peak memory under 4 MiB.  A 10-fold file is
# measured too, to show how the time grows.
#
# When the stanza library's own benchmark (bench/stanza) is there, its
# batch (160 mixed edits on a generated file of about the same size) is run
# too, and the time per edit of both is shown side by side.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/bench
runs=${RUNS:-11}

(cd "$root" && cmake --preset bench >/dev/null &&
   cmake --build --preset bench -j 2 --target confcarry37 bench_confcarry37_editbatch >/dev/null)
stanzabench=""
if [ -f "$root/bench/stanza/CMakeLists.txt" ]; then
  (cd "$root" && cmake --build --preset bench -j 2 --target bench_stanza >/dev/null)
  stanzabench=$(find "$build/bench/stanza" -type f -name bench_stanza -perm -u+x | head -n 1)
fi
migrate=$build/bin/confcarry37
batch=$build/bench/confcarry37/bench_confcarry37_editbatch
samples=$root/examples/confcarry37
work=$(mktemp -d "${TMPDIR:-/tmp}/bench-confcarry37.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The sample 3.9 file with filler stanzas in front of each of its headers
# but the first, until it is about `factor` times its size.
grow() {
  local in=$1 out=$2 factor=$3
  local size headers per
  size=$(wc -c <"$in")
  headers=$(grep -c '^\[' "$in")
  # one filler stanza is about 380 bytes
  per=$(( (size * (factor - 1)) / ((headers - 1) * 380) + 1 ))
  awk -v per="$per" '
    /^\[/ && seen++ {
      for (k = 1; k <= per; k++) {
        printf "# site settings kept from an earlier installation (%d/%d)\n", NR, k
        printf "[site-extra-%d-%d]\n", NR, k
        for (e = 1; e <= 6; e++)
          printf "extra-setting-%d = value %d for filler stanza %d-%d\n", e, e, NR, k
        printf "\n"
      }
    }
    { print }' "$in" >"$out"
}

# Median wall time in milliseconds of `runs` runs of a command on a fresh
# copy of the 3.9 file ($target is restored from $source before each run).
median_ms() {
  local source=$1 target=$2; shift 2
  local times=() i start end
  for ((i = 0; i < runs; i++)); do
    cp "$source" "$target"
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    times+=($(( (end - start) / 1000 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk -v n="$runs" 'NR == int((n + 1) / 2) { printf "%.1f", $1 / 1000 }'
}

# Peak resident memory in KiB, the largest of three runs.
peak_kib() {
  local source=$1 target=$2; shift 2
  local peak=0 i m
  for i in 1 2 3; do
    cp "$source" "$target"
    /usr/bin/time -f %M -o "$work/mem" "$@" >/dev/null 2>&1
    m=$(tail -n 1 "$work/mem")
    ((m > peak)) && peak=$m
  done
  echo "$peak"
}

# The number of edits that rewrite the file's tail (one scratch file each,
# unnamed in /tmp or, where /tmp cannot hold such files, a new stzlink*).
edits_of() {
  local source=$1 target=$2; shift 2
  cp "$source" "$target"
  strace -f -e trace=openat -o "$work/trace" "$@" >/dev/null 2>&1
  grep -cE 'stzlink.*O_EXCL|"/tmp", [^)]*O_TMPFILE' "$work/trace"
}

cp "$samples/quorvexd.conf" "$work/sample.conf"
grow "$samples/quorvexd.conf" "$work/grown10.conf" 10
grow "$samples/quorvexd.conf" "$work/grown100.conf" 100

printf '%-12s %9s %6s %14s %10s %6s %12s %10s\n' "3.9 file" "bytes" "edits" "migration ms" "batch ms" \
  "ratio" "migr. KiB" "batch KiB"
declare -A ms
for name in sample grown10 grown100; do
  src=$work/$name.conf
  out=$work/out.conf
  bytes=$(wc -c <"$src")
  n=$(edits_of "$src" "$out" "$migrate" "$samples/viduviv.conf" "$samples/zq.conf" "$out")
  m=$(median_ms "$src" "$out" "$migrate" "$samples/viduviv.conf" "$samples/zq.conf" "$out")
  b=$(median_ms "$src" "$out" "$batch" "$out" "$n")
  mk=$(peak_kib "$src" "$out" "$migrate" "$samples/viduviv.conf" "$samples/zq.conf" "$out")
  bk=$(peak_kib "$src" "$out" "$batch" "$out" "$n")
  ratio=$(awk -v m="$m" -v b="$b" 'BEGIN { printf "%.2f", m / b }')
  printf '%-12s %9d %6d %14s %10s %6s %12d %10d\n' "$name" "$bytes" "$n" "$m" "$b" "$ratio" "$mk" "$bk"
  ms[$name]=$m
  ms[${name}_bytes]=$bytes
  ms[${name}_edits]=$n
done

if [ -n "$stanzabench" ]; then
  echo
  printf '%-12s %9s %16s %22s\n' "3.9 file" "bytes" "migration ms/edit" "stanza batch ms/edit"
  for name in sample grown10 grown100; do
    # the generator writes about 1.3 KB a stanza
    stanzas=$(( ms[${name}_bytes] / 1300 )); ((stanzas > 0)) || stanzas=1
    "$stanzabench" gen "$work/gen.conf" "$work/gen.edits" "$stanzas"
    edits=$(wc -l <"$work/gen.edits")
    : >"$work/gen.times"
    for ((i = 0; i < runs; i++)); do
      cp "$work/gen.conf" "$work/gen-run.conf"
      "$stanzabench" lib "$work/gen-run.conf" "$work/gen.edits" >>"$work/gen.times"
    done
    per=$(sort -g "$work/gen.times" | awk -v n="$runs" -v e="$edits" \
          'NR == int((n + 1) / 2) { printf "%.3f", $1 * 1000 / e }')
    printf '%-12s %9d %16.3f %22s  (generated %d bytes, %d edits)\n' "$name" "${ms[${name}_bytes]}" \
      "$(awk -v m="${ms[$name]}" -v n="${ms[${name}_edits]}" 'BEGIN { print m / n }')" "$per" \
      "$(wc -c <"$work/gen.conf")" "$edits"
  done
  echo
fi
for name in grown10 grown100; do
  awk -v n="$name" -v ms="${ms[sample]}" -v mg="${ms[$name]}" -v bs="${ms[sample_bytes]}" \
      -v bg="${ms[${name}_bytes]}" \
      'BEGIN { printf "%s: file %.1fx the sample, migration time %.1fx\n", n, bg / bs, mg / ms }'
done
