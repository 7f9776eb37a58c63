#!/usr/bin/env bash
# Demo step: backfill_tool imports the junctions of the sample 3.7 backup
# into the Quorvex server that the policyseed step configured, then the
# store's listing shows them.
#   env: BIN, SAMPLES, SCRATCH, ZQ_POLICY_STORE (see examples/upgrade-demo.sh)
set -euo pipefail
: "${BIN:?}" "${SAMPLES:?}" "${SCRATCH:?}" "${ZQ_POLICY_STORE:?}"
export ZQ_POLICY_STORE

# The demo store's administrator password (never a real one) and the host
# that the policyseed step configured.
password="demo-Pass-2931"
host=web1

echo "== backfill_tool: import the junctions of a 3.7 backup into quorvexd-$host, then list them =="

# Run on its own, the step prepares the store the policyseed step would.
if [ ! -f "$ZQ_POLICY_STORE" ]; then
  printf '%s\n' "$password" | "$BIN/policystore" init >/dev/null
  "$BIN/policyseed_tool" -c -h "$host" -p "$password" -b FALSE >/dev/null
fi

"$BIN/backfill_tool" -s "quorvexd-$host" -p "$password" -f "$SAMPLES/backup-3.7.xml" -v HV3.7.1
"$BIN/policystore" show | sed -n '/^junctions:/,$p'
