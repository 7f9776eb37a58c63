#!/usr/bin/env bash
# The upgrade demo: quorvex-upgrade checks, plans and applies the upgrade of
# a copy of the sample 3.7 installation in this folder (with a policy store
# as the earlier release left it), shows the store, then rolls everything
# back and proves that every file is byte-identical to before and the store
# holds the same rows; then the
# same for the 3.8 installation of installation-3.8/.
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
state-dir = state
CONF
(cd "$install" && sha256sum viduviv.conf zq.conf quorvexd.conf backup-3.7.xml) >"$scratch/before.sha256"
# The store is put back through SQLite: its rows are what must match.
ZQ_POLICY_STORE="$install/policy-store.db" "$bin/policystore" show | tail -n +2 >"$scratch/before-store.txt"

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
echo "-- the store's rows against those from before the upgrade:"
ZQ_POLICY_STORE="$install/policy-store.db" "$bin/policystore" show | tail -n +2 | diff "$scratch/before-store.txt" - &&
  echo "policy-store.db: the same rows"

echo
echo "-- a 3.8 installation (installation-3.8/):"
install38=$scratch/installation-3.8
mkdir -p "$install38"
cp "$here/installation-3.8/upgrade.conf" "$here/confcarry38/quorvexd.conf" "$install38/"
(cd "$install38" && sha256sum quorvexd.conf) >"$scratch/before-3.8.sha256"
upgrade38() {
  echo
  echo "\$ quorvex-upgrade --config installation-3.8/upgrade.conf $*"
  "$bin/quorvex-upgrade" --config "$install38/upgrade.conf" "$@"
}
upgrade38 check
upgrade38 apply
upgrade38 status
upgrade38 rollback
(cd "$install38" && sha256sum -c "$scratch/before-3.8.sha256")
