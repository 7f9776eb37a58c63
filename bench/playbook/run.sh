#!/usr/bin/env bash
# What Ansible adds to an upgrade: the upgrade_fleet playbook of the
# quorvex.upgrade collection over 4 and 16 local hosts (ansible_connection:
# local), each a 3.8 installation copied from examples/ (so no store step),
# against the driver's own time on the same hosts.
#   usage: bench/playbook/run.sh [host counts...]   (default: 4 16)
# The hosts' programs folder holds a quorvex-upgrade that times each run of
# the real one (wall clock, by verb) into a log, beside links to the other
# programs. Printed per fleet: the playbook's wall time; the sum of the
# driver's apply times and of all its runs (check, status, apply); and the
# playbook's time per host beyond the driver's.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
if (($#)); then counts=("$@"); else counts=(4 16); fi

(cd "$root" && cmake --preset bench >/dev/null &&
   cmake --build --preset bench -j 2 --target quorvex-upgrade confcarry38 confcarry37 policyseed_tool \
     backfill_tool policystore >/dev/null)
bin="$root/build/bench/bin"

work=$(mktemp -d "${TMPDIR:-/tmp}/fleet-bench.XXXXXX")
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

printf 'upgrade_fleet benchmark: 3.8 hosts, default waves (1, 25%%, the rest), wall seconds\n'
printf '%-6s %10s %12s %14s %16s\n' hosts playbook "sum apply" "sum all runs" "added per host"
for n in "${counts[@]}"; do
  rm -rf "$work/fleet" "$work/driver-times"
  mkdir -p "$work/fleet"
  {
    echo "all:"
    echo "  children:"
    echo "    quorvex:"
    echo "      vars:"
    echo "        ansible_connection: local"
    echo "        ansible_python_interpreter: /usr/bin/python3"
    echo "        quorvex_upgrade_programs: $work/programs"
    echo "      hosts:"
    for ((h = 1; h <= n; h++)); do
      mkdir -p "$work/fleet/web$h"
      cp "$root/examples/confcarry38/quorvexd.conf" "$work/fleet/web$h/"
      echo "        web$h:"
      echo "          quorvex_upgrade_quorvexd_conf: $work/fleet/web$h/quorvexd.conf"
      echo "          quorvex_upgrade_backup_dir: $work/fleet/web$h/backups"
    done
  } >"$work/inventory.yml"
  start=$EPOCHREALTIME
  ansible-playbook -i "$work/inventory.yml" quorvex.upgrade.upgrade_fleet >"$work/play.log" 2>&1 ||
    { tail -40 "$work/play.log" >&2; exit 1; }
  end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" -v n="$n" -v times="$work/driver-times" '
    BEGIN {
      while ((getline line < times) > 0) {
        split(line, f, " ")
        all += f[2]
        if (f[1] == "apply") { apply += f[2]; applies++ }
      }
      if (applies != n) { print "fleet bench: " applies " applies for " n " hosts" > "/dev/stderr"; exit 1 }
      wall = b - a
      printf "%-6d %10.2f %12.2f %14.2f %16.2f\n", n, wall, apply, all, (wall - all) / n
    }'
done
