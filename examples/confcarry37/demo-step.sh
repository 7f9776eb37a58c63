#!/usr/bin/env bash
# confcarry37 demo step: carries the sample 3.7 settings (viduviv.conf,
# zq.conf) into a copy of the sample 3.9 quorvexd.conf and shows the change.
#   env: BIN (built programs), SAMPLES (this folder), SCRATCH (scratch folder)
set -euo pipefail
: "${BIN:?}" "${SAMPLES:?}" "${SCRATCH:?}"

echo "== confcarry37: 3.7 viduviv.conf and zq.conf into a 3.9 quorvexd.conf =="
cp "$SAMPLES/quorvexd.conf" "$SCRATCH/quorvexd.conf"
"$BIN/confcarry37" "$SAMPLES/viduviv.conf" "$SAMPLES/zq.conf" "$SCRATCH/quorvexd.conf"
# diff exits 1 when the files differ, which is the point here.
diff -u --label "quorvexd.conf (3.9 as installed)" --label "quorvexd.conf (after confcarry37)" \
  "$SAMPLES/quorvexd.conf" "$SCRATCH/quorvexd.conf" || [ $? -eq 1 ]
