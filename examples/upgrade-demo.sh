#!/usr/bin/env bash
# The upgrade demo: quorvex-upgrade checks, plans and applies the upgrade of
# a copy of the sample 3.7 installation in this folder (with a policy store
# as the earlier release left it), shows the store, then rolls everything
# back and proves that every file is byte-identical to before.
#   usage: upgrade-demo.sh <folder holding the built programs>
# The demo store's administrator password reaches policyseed_tool and
# backfill_tool in ZQ_ADMIN_PASSWORD, never on a command line.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${1:?usage: upgrade-demo.sh <folder of the built programs>}" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quorvex-demo.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# The demo store's administrator password (never a real one).  It reaches
# every program through the environment, never through a command line.
export ZQ_ADMIN_PASSWORD="demo-Pass-2931"

install=$scratch/installation
mkdir -p "$install"
cp "$here"/confcarry37/{viduviv.conf,zq.conf,quorvexd.conf} "$here/backfill/backup-3.7.xml" "$install/"
printf '%s\n' "$ZQ_ADMIN_PASSWORD" | ZQ_POLICY_STORE="$install/policy-store.db" "$bin/policystore" init >/dev/null
ZQ_POLICY_STORE="$install/policy-store.db" "$bin/policystore" old-default-acl
cat >"$install/upgrade.conf" <<'CONF'
# Where the sample installation's files are (paths relative to this file).
quorvexd-conf = quorvexd.conf
viduviv-conf = viduviv.conf
zq-conf = zq.conf
store = policy-store.db
host = web1
junctions = backup-3.7.xml
backup-version = HV3.7.1
backup-dir = backups
CONF
(cd "$install" && sha256sum viduviv.conf zq.conf quorvexd.conf policy-store.db backup-3.7.xml) >"$scratch/before.sha256"

upgrade() {
  echo
  echo "\$ quorvex-upgrade --config upgrade.conf $*"
  "$bin/quorvex-upgrade" --config "$install/upgrade.conf" "$@"
}

upgrade check
upgrade plan
status=0
upgrade apply || status=$?
if [ "$status" -eq 0 ]; then
  echo
  echo "-- the junctions the store now holds for quorvexd-web1:"
  ZQ_POLICY_STORE="$install/policy-store.db" "$bin/policystore" show | sed -n '/^junctions:/,$p'
  echo "-- the server objects:"
  ZQ_POLICY_STORE="$install/policy-store.db" "$bin/policystore" show |
    sed -n '/^protected objects:/,/^acls:/p' | sed '$d'
else
  echo "(apply ended with status $status)"
fi
upgrade status
upgrade rollback
echo
echo "-- every file against its checksum from before the upgrade:"
(cd "$install" && sha256sum -c "$scratch/before.sha256")
