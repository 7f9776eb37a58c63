#!/usr/bin/env bash
# The upgrade demo: runs each program over the sample installation in this
# folder, in a scratch folder, and shows what it changed.
#   usage: upgrade-demo.sh <folder holding the built programs>
# The demo store's administrator password reaches policyseed_tool and
# backfill_tool in ZQ_ADMIN_PASSWORD, never on a command line.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${1:?usage: upgrade-demo.sh <folder of the built programs>}" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quorvex-demo.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# One step per program, in the order an installer runs them; each step's
# script lives in the program's own sample folder and gets:
#   BIN       the folder of the built programs (and of the store's admin command)
#   SAMPLES   its sample folder
#   SCRATCH   a scratch folder of its own
#   ZQ_POLICY_STORE  the demo's policy store, shared by the policy steps
export ZQ_POLICY_STORE="$scratch/policy-store.db"
for step in confcarry38 confcarry37 policyseed backfill; do
  if [ -f "$here/$step/demo-step.sh" ]; then
    mkdir -p "$scratch/$step"
    BIN="$bin" SAMPLES="$here/$step" SCRATCH="$scratch/$step" bash "$here/$step/demo-step.sh"
  fi
done
