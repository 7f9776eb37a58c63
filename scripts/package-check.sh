#!/usr/bin/env bash
# Builds the Debian package from a built tree (cpack -G DEB) and checks it
# as an archive would: exactly the six programs in /usr/bin, their manual
# pages, the README, copyright and Debian changelog, lintian's overrides
# and the Ansible collection; dependencies computed
# from the libraries the programs link; lintian with no error, no warning
# and no hardening tag; stripped, hardened binaries that keep their
# build-ids; no conffiles (the package holds no configuration). Then it
# unpacks the package into a scratch root and runs the driver and
# ansible-doc from there.
#   usage: scripts/package-check.sh <build folder>
set -euo pipefail
build=${1:?usage: package-check.sh <build folder>}
fail() { echo "package-check: $*" >&2; exit 1; }
rm -f "$build"/quorvex-upgrade_*.deb
(cd "$build" && cpack -G DEB >/dev/null 2>&1) || { (cd "$build" && cpack -G DEB); exit 1; }
deb=$(ls "$build"/quorvex-upgrade_*.deb)
doc=./usr/share/doc/quorvex-upgrade

programs=(confcarry37 confcarry38 policyseed_tool backfill_tool policystore quorvex-upgrade)
expected=()
for p in "${programs[@]}"; do
  expected+=("./usr/bin/$p" "./usr/share/man/man1/$p.1.gz")
done
expected+=("$doc/README.md" "$doc/copyright" "$doc/changelog.Debian.gz"
           ./usr/share/lintian/overrides/quorvex-upgrade)
# The Ansible collection, every file of it.
collections=./usr/share/ansible/collections
while IFS= read -r file; do
  expected+=("$collections/${file#contrib/ansible/}")
done < <(find contrib/ansible -type f -not -path '*/__pycache__/*')

actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
wanted=$(printf '%s\n' "${expected[@]}" | sort)
if [ "$actual" != "$wanted" ]; then
  echo "package-check: $deb holds other files than expected:" >&2
  diff <(echo "$wanted") <(echo "$actual") >&2 || true
  exit 1
fi
for p in "${programs[@]}"; do
  mode=$(dpkg-deb -c "$deb" | awk -v f="./usr/bin/$p" '$6 == f {print $1}')
  [ "$mode" = "-rwxr-xr-x" ] || fail "$p has mode $mode"
done

# Computed, not hand-written: dpkg-shlibdeps names the shared libraries'
# packages with their versions.
depends=$(dpkg-deb -f "$deb" Depends)
# (libpq5's symbols file names no version.)
for library in libc6 libstdc++6 libsqlite3-0 libsodium23 libpq5 libssl3; do
  if [[ ", $depends" != *", $library (>= "* && ", $depends," != *", $library,"* ]]; then
    fail "Depends lacks $library: $depends"
  fi
done
[ "$(dpkg-deb -f "$deb" Package)" = quorvex-upgrade ] || fail "wrong package name"
# The maintainer is the project's variable, not a made-up local address.
maintainer=$(sed -n 's/^ZQ_PACKAGE_MAINTAINER:STRING=//p' "$build/CMakeCache.txt")
[ "$(dpkg-deb -f "$deb" Maintainer)" = "$maintainer" ] ||
  fail "Maintainer is '$(dpkg-deb -f "$deb" Maintainer)', not ZQ_PACKAGE_MAINTAINER '$maintainer'"
# Nothing the package installs is configuration, so dpkg keeps no conffiles.
if dpkg-deb --info "$deb" conffiles >/dev/null 2>&1; then
  fail "the package lists conffiles: $(dpkg-deb --info "$deb" conffiles)"
fi

# lintian as an archive runs it; info and pedantic tags are shown too, so
# that a hardening tag of any level is seen, and so are the package's own
# overrides (each with its reason in packaging/lintian-overrides).
lintian_out=$(lintian --display-info --pedantic --show-overrides --tag-display-limit 0 "$deb" 2>&1) || true
echo "package-check: lintian $(basename "$deb"):"
if [ -n "$lintian_out" ]; then sed 's/^/  /' <<<"$lintian_out"; else echo "  (no tags)"; fi
if grep -Eq '^[EW]: ' <<<"$lintian_out"; then fail "lintian reports errors or warnings"; fi
if grep -q ' hardening-' <<<"$lintian_out"; then fail "lintian reports missing hardening"; fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$deb" "$scratch"

# Each program: stripped, with its GNU build-id, position-independent,
# relocations read-only and bound at start; and every unit of the built
# (unstripped) program compiled with the stack protector, as its debugging
# information records (lintian's hardening tags above judge the fortified
# calls).
for p in "${programs[@]}"; do
  bin=$scratch/usr/bin/$p
  [ -z "$(readelf -S --wide "$bin" | grep -E ' \.(symtab|debug_[a-z]+) ')" ] || fail "$p is not stripped"
  readelf -n "$bin" | grep -q 'Build ID: [0-9a-f]' || fail "$p has no build-id"
  readelf -h "$bin" | grep -q 'Type: *DYN' || fail "$p is not position-independent"
  readelf -l --wide "$bin" | grep -q GNU_RELRO || fail "$p has no read-only relocations"
  readelf -d "$bin" | grep -Eq 'FLAGS.*BIND_NOW|FLAGS_1.*NOW' || fail "$p is not bound at start"
  units=$(readelf --debug-dump=info "$build/bin/$p" 2>/dev/null | grep DW_AT_producer) ||
    fail "$build/bin/$p has no debugging information to tell its compiler flags"
  ! grep -v -- -fstack-protector-strong <<<"$units" >/dev/null || fail "$p has units without the stack protector"
done

# The changelog is the package's: its newest entry is the package's version.
zcat "$scratch/${doc#./}/changelog.Debian.gz" >"$scratch/changelog"
version=$(dpkg-deb -f "$deb" Version)
[ "$(dpkg-parsechangelog -l "$scratch/changelog" -S Version)" = "$version" ] ||
  fail "changelog.Debian.gz's newest entry is not version $version"

# Every manual page in the package is a page man can format.
for p in "${programs[@]}"; do
  zcat "$scratch/usr/share/man/man1/$p.1.gz" >"$scratch/$p.1"
  grep -q '^\.SH SYNOPSIS$' "$scratch/$p.1" || fail "$p.1.gz has no SYNOPSIS"
done
# The driver runs from the unpacked root: it tells its version, the
# package's upstream version, and finds the programs beside itself.
[ "$("$scratch/usr/bin/quorvex-upgrade" --version)" = "quorvex-upgrade ${version%-*}" ] ||
  fail "the packaged quorvex-upgrade --version does not say ${version%-*}"
# Ansible finds the packaged collection and shows its module's manual.
ANSIBLE_COLLECTIONS_PATH="$scratch/usr/share/ansible/collections" HOME="$scratch" LC_ALL=C.UTF-8 \
  PYTHONDONTWRITEBYTECODE=1 ansible-doc quorvex.upgrade.quorvex_upgrade >"$scratch/doc.txt" 2>&1 ||
  { cat "$scratch/doc.txt" >&2; fail "ansible-doc does not show the packaged module"; }
grep -q '^> QUORVEX.UPGRADE.QUORVEX_UPGRADE .*/usr/share/ansible/collections/' "$scratch/doc.txt" ||
  { cat "$scratch/doc.txt" >&2; fail "ansible-doc shows another copy of the module"; }
cp examples/confcarry38/quorvexd.conf "$scratch/quorvexd.conf"
"$scratch/usr/bin/quorvex-upgrade" --quorvexd-conf="$scratch/quorvexd.conf" \
  --backup-dir="$scratch/backups" check >"$scratch/check.txt" ||
  { cat "$scratch/check.txt" >&2; exit 1; }
grep -qxF "ok    program confcarry38 ($scratch/usr/bin/confcarry38)" "$scratch/check.txt" ||
  { echo "package-check: the packaged quorvex-upgrade does not find confcarry38 beside itself" >&2
    cat "$scratch/check.txt" >&2; exit 1; }
echo "package-check: $(basename "$deb") holds ${#expected[@]} files; Depends: $depends"
