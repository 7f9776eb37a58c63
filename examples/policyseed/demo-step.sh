#!/usr/bin/env bash
# policyseed_tool: configures a Quorvex server's objects in a fresh policy store, twice.
# Env: BIN (the built programs, policystore among them), SCRATCH, ZQ_POLICY_STORE.
set -euo pipefail
echo "== policyseed_tool: set up host web1 in a new policy store, then again (nothing changes) =="
password="demo-Pass-2931"   # a demo store's administrator password, never a real one
printf '%s\n' "$password" | "$BIN/policystore" init
run() {
  local status=0
  "$BIN/policyseed_tool" "$@" || status=$?
  echo "policyseed_tool $1 $2 $3: exit status $status"
  return "$status"
}
run -c -h web1 -p "$password"
"$BIN/policystore" show > "$SCRATCH/after-first.txt"
run -c -h web1 -p "$password"
"$BIN/policystore" show > "$SCRATCH/after-second.txt"
if diff -u "$SCRATCH/after-first.txt" "$SCRATCH/after-second.txt"; then
  echo "second run changed nothing in the store"
fi
echo "-- the store now:"
cat "$SCRATCH/after-second.txt"
