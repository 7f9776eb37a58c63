#!/usr/bin/env bash
# Upgrade demo, step 1: confcarry38 rewrites a release-3.8 quorvexd.conf into
# the 3.9 layout; shows the differences between the two files.
#   env: BIN (the built programs), SAMPLES (this folder), SCRATCH (our own)
set -euo pipefail
echo "=== Step confcarry38: rewrite the 3.8 quorvexd.conf into the 3.9 layout ==="
"$BIN/confcarry38" "$SAMPLES/quorvexd.conf" "$SCRATCH/quorvexd.conf"
# diff exits 1 when the files differ, which is the point here.
diff -u --label "3.8 quorvexd.conf" --label "3.9 quorvexd.conf" \
     "$SAMPLES/quorvexd.conf" "$SCRATCH/quorvexd.conf" || [ $? -eq 1 ]
