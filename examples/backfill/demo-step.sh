#!/usr/bin/env bash
# Demo step: backfill_tool imports the junctions of the sample 3.7 backup
# into the Quorvex server that the policyseed step configured, then the
# store's listing shows them.
#   env: BIN, SAMPLES, SCRATCH, ZQ_POLICY_STORE (see examples/upgrade-demo.sh)
set -euo pipefail
: "${BIN:?}" "${SAMPLES:?}" "${SCRATCH:?}" "${ZQ_POLICY_STORE:?}"
export ZQ_POLICY_STORE

# The demo store's administrator password (never a real one), handed to the
# programs in ZQ_ADMIN_PASSWORD so that it is on no command line, and the
# host that the policyseed step configured.
export ZQ_ADMIN_PASSWORD="demo-Pass-2931"
host=web1

echo "== backfill_tool: import the junctions of a 3.7 backup into quorvexd-$host, then list them =="

# Run on its own, the step prepares the store the policyseed step would.
if [ ! -f "$ZQ_POLICY_STORE" ]; then
  printf '%s\n' "$ZQ_ADMIN_PASSWORD" | "$BIN/policystore" init >/dev/null
  "$BIN/policyseed_tool" -c -h "$host" -b FALSE >/dev/null
fi

"$BIN/backfill_tool" -s "quorvexd-$host" -f "$SAMPLES/backup-3.7.xml" -v HV3.7.1
"$BIN/policystore" show > "$SCRATCH/store.txt"
# The payroll junction's opening line is longer than one 99-character piece
# of the reader: its tail arrives as a piece of its own and stays in the
# record, while the tail of its long closing line is left out.
echo "-- the import task as the server received it:"
sed -n '/^server tasks:/,/^junctions:/p' "$SCRATCH/store.txt" | sed '$d'
echo "-- the junctions the server now holds:"
sed -n '/^junctions:/,$p' "$SCRATCH/store.txt"
