#!/usr/bin/env bash
# Builds the Debian package from a built tree (cpack -G DEB) and checks
# with dpkg-deb what it holds: exactly the six programs in /usr/bin, their
# manual pages, the README, and dependencies computed from the libraries
# the programs link.
#   usage: scripts/package-check.sh <build folder>
set -euo pipefail
build=${1:?usage: package-check.sh <build folder>}
rm -f "$build"/quorvex-upgrade_*.deb
(cd "$build" && cpack -G DEB >/dev/null 2>&1) || { (cd "$build" && cpack -G DEB); exit 1; }
deb=$(ls "$build"/quorvex-upgrade_*.deb)

programs=(confcarry37 confcarry38 policyseed_tool backfill_tool policystore quorvex-upgrade)
expected=()
for p in "${programs[@]}"; do
  expected+=("./usr/bin/$p" "./usr/share/man/man1/$p.1.gz")
done
expected+=("./usr/share/doc/quorvex-upgrade/README.md")

actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
wanted=$(printf '%s\n' "${expected[@]}" | sort)
if [ "$actual" != "$wanted" ]; then
  echo "package-check: $deb holds other files than expected:" >&2
  diff <(echo "$wanted") <(echo "$actual") >&2 || true
  exit 1
fi
for p in "${programs[@]}"; do
  mode=$(dpkg-deb -c "$deb" | awk -v f="./usr/bin/$p" '$6 == f {print $1}')
  [ "$mode" = "-rwxr-xr-x" ] || { echo "package-check: $p has mode $mode" >&2; exit 1; }
done

# Computed, not hand-written: dpkg-shlibdeps names the shared libraries'
# packages with their versions.
depends=$(dpkg-deb -f "$deb" Depends)
# (libpq5's symbols file names no version.)
for library in libc6 libstdc++6 libsqlite3-0 libsodium23 libpq5; do
  if [[ ", $depends" != *", $library (>= "* && ", $depends," != *", $library,"* ]]; then
    echo "package-check: Depends lacks $library: $depends" >&2
    exit 1
  fi
done
[ "$(dpkg-deb -f "$deb" Package)" = quorvex-upgrade ] || { echo "package-check: wrong package name" >&2; exit 1; }

# Every manual page in the package is a page man can format.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$deb" "$scratch"
for p in "${programs[@]}"; do
  zcat "$scratch/usr/share/man/man1/$p.1.gz" >"$scratch/$p.1"
  grep -q '^\.SH SYNOPSIS$' "$scratch/$p.1" ||
    { echo "package-check: $p.1.gz has no SYNOPSIS" >&2; exit 1; }
done
# The packaged quorvex-upgrade runs and finds the programs beside itself.
cp examples/confcarry38/quorvexd.conf "$scratch/quorvexd.conf"
"$scratch/usr/bin/quorvex-upgrade" --quorvexd-conf="$scratch/quorvexd.conf" \
  --backup-dir="$scratch/backups" check >"$scratch/check.txt" ||
  { cat "$scratch/check.txt" >&2; exit 1; }
grep -qxF "ok    program confcarry38 ($scratch/usr/bin/confcarry38)" "$scratch/check.txt" ||
  { echo "package-check: the packaged quorvex-upgrade does not find confcarry38 beside itself" >&2
    cat "$scratch/check.txt" >&2; exit 1; }
echo "package-check: $(basename "$deb") holds ${#expected[@]} files; Depends: $depends"
