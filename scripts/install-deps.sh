#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
# Run as root, or as a user with sudo; otherwise it prints the command to run.
set -euo pipefail

packages=(cmake g++ make pkg-config libboost-dev libgtest-dev libgmock-dev
          libbenchmark-dev libcli11-dev clang libclang-rt-dev libxml2-utils
          pybind11-dev python3-dev python3-numpy python3-pytest libfann-dev)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing missing packages: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  runner=()
elif command -v sudo >/dev/null 2>&1; then
  runner=(sudo)
else
  echo "install-deps: not root and no sudo; run as root:" >&2
  echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
if ! "${runner[@]}" apt-get update -qq || \
   ! "${runner[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
  echo "install-deps: apt-get could not install: ${missing[*]}" >&2
  echo "  check the network and the package sources, then run: apt-get install ${missing[*]}" >&2
  exit 1
fi
