#!/usr/bin/env bash
# What Ansible adds to an upgrade: the upgrade_fleet playbook of the
# quorvex.upgrade collection over local hosts (ansible_connection: local),
# against the driver's own time on the same hosts. Two kinds of fleet:
#   3.8  each host a 3.8 installation copied from examples/ (no store step)
#   3.7  each host a 3.7 installation copied from examples/, its junctions
#        imported into one PostgreSQL store that every host shares, in a
#        throwaway cluster (scripts/pgcluster.sh, a Unix socket only,
#        removed when the script ends)
#   usage: [RELEASES="3.8 3.7"] bench/playbook/run.sh [host counts...]
#          (default: 4 16 64)
# The hosts' programs folder holds a quorvex-upgrade that times each run of
# the real one (wall clock, by verb) into a log, beside links to the other
# programs; each fleet has state records of its own (the driver believes a
# record before the files, and the next fleet's hosts have the same paths).
# Printed per fleet: the playbook's wall time; the sum of the
# driver's apply times and of all its runs (check, status, apply); and the
# playbook's time per host beyond the driver's. Every host must end at 3.9.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
if (($#)); then counts=("$@"); else counts=(4 16 64); fi
read -r -a releases <<<"${RELEASES:-3.8 3.7}"

# A 3.7 fleet needs the cluster: the script runs again inside one.
if [[ " ${releases[*]} " == *" 3.7 "* && -z "${ZQ_TEST_PG_URI:-}" ]]; then
  exec bash "$root/scripts/pgcluster.sh" run -- bash "$0" "${counts[@]}"
fi

(cd "$root" && cmake --preset bench >/dev/null &&
   cmake --build --preset bench -j 2 --target quorvex-upgrade confcarry38 confcarry37 policyseed_tool \
     backfill_tool policystore >/dev/null)
bin="$root/build/bench/bin"

work=$(mktemp -d "${TMPDIR:-/tmp}/playbook-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/programs" "$work/home"
for program in confcarry37 confcarry38 policyseed_tool backfill_tool policystore; do
  ln -s "$bin/$program" "$work/programs/$program"
done
cat >"$work/programs/quorvex-upgrade" <<WRAP
#!/usr/bin/env bash
start=\$EPOCHREALTIME
"$bin/quorvex-upgrade" "\$@"
status=\$?
end=\$EPOCHREALTIME
verb=\${*: -1}
echo "\$verb \$(awk -v a="\$start" -v b="\$end" 'BEGIN { printf "%.4f", b - a }')" >>"$work/driver-times"
exit \$status
WRAP
chmod +x "$work/programs/quorvex-upgrade"

export HOME="$work/home" ANSIBLE_COLLECTIONS_PATH="$root/contrib/ansible" ANSIBLE_NOCOLOR=1 \
  ANSIBLE_RETRY_FILES_ENABLED=0 LC_ALL=C.UTF-8 PYTHONDONTWRITEBYTECODE=1
# A scratch store's administrator password, given as the vault would.
password="bench-Pass-7730"

# store <database>: a new database of the cluster laid out as 3.7 left it;
# prints its URI (no password in it: the cluster trusts its socket's owner).
store() {
  local uri=${ZQ_TEST_PG_URI/\/postgres\?//$1?}
  psql -X -q -v ON_ERROR_STOP=1 "$ZQ_TEST_PG_URI" -c "CREATE DATABASE $1" >/dev/null
  printf '%s\n' "$password" | ZQ_POLICY_STORE="$uri" "$bin/policystore" init >/dev/null
  ZQ_POLICY_STORE="$uri" "$bin/policystore" old-default-acl >/dev/null
  echo "$uri"
}

# inventory <release> <hosts> [store URI]
inventory() {
  local release=$1 n=$2 uri=${3:-} h folder
  echo "all:"
  echo "  children:"
  echo "    quorvex:"
  echo "      vars:"
  echo "        ansible_connection: local"
  echo "        ansible_python_interpreter: /usr/bin/python3"
  echo "        quorvex_upgrade_programs: $work/programs"
  echo "        quorvex_upgrade_admin_password: $password"
  [ -z "$uri" ] || echo "        quorvex_upgrade_store: \"$uri\""
  echo "      hosts:"
  for ((h = 1; h <= n; h++)); do
    folder="$work/fleet/web$h"
    mkdir -p "$folder"
    echo "        web$h:"
    echo "          quorvex_upgrade_quorvexd_conf: $folder/quorvexd.conf"
    echo "          quorvex_upgrade_backup_dir: $folder/backups"
    echo "          quorvex_upgrade_state_dir: $work/fleet/state"
    if [ "$release" = 3.8 ]; then
      cp "$root/examples/confcarry38/quorvexd.conf" "$folder/"
    else
      cp "$root/examples/confcarry37/"{quorvexd,viduviv,zq}.conf "$folder/"
      echo "          quorvex_upgrade_viduviv_conf: $folder/viduviv.conf"
      echo "          quorvex_upgrade_zq_conf: $folder/zq.conf"
      echo "          quorvex_upgrade_host: web$h"
      echo "          quorvex_upgrade_junctions: $root/examples/backfill/backup-3.7.xml"
    fi
  done
}

echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores"
printf 'upgrade_fleet benchmark: default waves (1, 25%%, the rest), 5 forks, wall seconds\n'
printf '%-8s %-6s %10s %12s %14s %16s\n' release hosts playbook "sum apply" "sum all runs" "added per host"
round=0
for release in "${releases[@]}"; do
  for n in "${counts[@]}"; do
    round=$((round + 1))
    rm -rf "$work/fleet" "$work/driver-times"
    mkdir -p "$work/fleet"
    uri=""
    [ "$release" = 3.8 ] || uri=$(store "playbook$round")
    inventory "$release" "$n" "$uri" >"$work/inventory.yml"
    start=$EPOCHREALTIME
    ansible-playbook -i "$work/inventory.yml" quorvex.upgrade.upgrade_fleet >"$work/play.log" 2>&1 ||
      { tail -40 "$work/play.log" >&2; exit 1; }
    end=$EPOCHREALTIME
    upgraded=$(grep -c ': upgraded, release 3.9' "$work/play.log" || true)
    [ "$upgraded" -eq "$n" ] || {
      echo "playbook bench: $upgraded of $n hosts upgraded" >&2
      grep -E '"msg": "web[0-9]+: ' "$work/play.log" | grep -v ': upgraded, release 3.9' >&2
      exit 1
    }
    awk -v a="$start" -v b="$end" -v n="$n" -v release="$release" -v times="$work/driver-times" '
      BEGIN {
        while ((getline line < times) > 0) {
          split(line, f, " ")
          all += f[2]
          if (f[1] == "apply") { apply += f[2]; applies++ }
        }
        if (applies != n) { print "playbook bench: " applies " applies for " n " hosts" > "/dev/stderr"; exit 1 }
        wall = b - a
        printf "%-8s %-6d %10.2f %12.2f %14.2f %16.2f\n", release, n, wall, apply, all, (wall - all) / n
      }'
  done
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
