#!/usr/bin/env bash
# Installs the Debian packages that building and testing need; does nothing
# when they are all there already.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev
  libsqlite3-dev libsodium-dev
  libssl-dev                 # SHA-256 with the processor's own instructions, for the store's texts
  postgresql libpq-dev       # the policy store on a database server, and its tests
  nlohmann-json3-dev         # quorvex-upgrade's JSON output, and its tests reading it
  scdoc                      # the manual pages
  dpkg-dev file              # the Debian package: dpkg-shlibdeps computes its dependencies,
                             # dpkg-buildflags gives the distribution's hardening flags
  lintian                    # the package checked as the Debian archive checks it
  ansible-core ansible-lint  # the Ansible collection's tests: ansible-playbook, ansible-doc, ansible-lint
  diffutils util-linux       # diff -u for plans; setpriv for the permission tests
  clang libclang-rt-14-dev   # libFuzzer targets
  zlib1g-dev                 # CRC-32 of the recovery record
  strace                     # fault injection in the editing tests
  time                       # peak memory in the benchmarks
  augeas-tools crudini       # the stanza benchmark's comparisons
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
