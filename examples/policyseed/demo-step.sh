#!/usr/bin/env bash
# policyseed_tool: configures a Quorvex server's objects in a fresh policy store, twice.
# Env: BIN (the built programs, policystore among them), SCRATCH, ZQ_POLICY_STORE.
# The password goes to policyseed_tool in ZQ_ADMIN_PASSWORD, never with -p.
set -euo pipefail
echo "== policyseed_tool: set up host web1 in a new policy store, then again (nothing changes) =="
# A demo store's administrator password, never a real one.  The programs
# take it from ZQ_ADMIN_PASSWORD, so it is on no command line (printf is
# the shell's own and starts no process).
export ZQ_ADMIN_PASSWORD="demo-Pass-2931"
printf '%s\n' "$ZQ_ADMIN_PASSWORD" | "$BIN/policystore" init
run() {
  local status=0
  "$BIN/policyseed_tool" "$@" || status=$?
  echo "policyseed_tool $1 $2 $3: exit status $status"
  return "$status"
}
run -c -h web1
"$BIN/policystore" show > "$SCRATCH/after-first.txt"
run -c -h web1
"$BIN/policystore" show > "$SCRATCH/after-second.txt"
if diff -u "$SCRATCH/after-first.txt" "$SCRATCH/after-second.txt"; then
  echo "second run changed nothing in the store"
fi
echo "-- the store now:"
cat "$SCRATCH/after-second.txt"
