#!/usr/bin/env bash
# Installs the Debian packages a make target needs, only those that are
# missing. Each argument names a group; without arguments, every group.
#
#   build    compiler, CMake, Boost and CLI11: the library, plug-in and tool
#   test     the test frameworks, MPFR and the tools the suite calls
#   bench    the benchmark framework and the peer library it compares with
#   fuzz     clang with libFuzzer and the sanitizer runtimes (the clang build too)
#   lint     clang-format and clang-tidy for the style and static checks
#   python   the Python module (its tests run with the test group)
#   import   the ONNX importer, and the frameworks and conformance cases its
#            tests check against
#   control  the state-space checks: PyTorch and scipy (the Python tests) and
#            IPOPT (the model-predictive control example)
#   scale    pandas, Dask and joblib, for DataFrames, qennrt.dask and their tests
#
# Run as root, or as a user with sudo; otherwise it prints the command to run.
set -euo pipefail

declare -A groups=(
  [build]="cmake g++ make pkg-config libboost-dev libcli11-dev"
  [test]="libgtest-dev libgmock-dev nlohmann-json3-dev libxml2-utils python3-pytest libmpfr-dev"
  [bench]="libbenchmark-dev libfann-dev"
  [fuzz]="clang libclang-rt-dev"
  [python]="pybind11-dev python3-dev python3-numpy"
  [lint]="clang-format clang-tidy git"
  [import]="libonnx-dev libprotobuf-dev libonnx-testdata python3-onnx python3-torch python3-sklearn"
  [control]="python3-torch python3-scipy coinor-libipopt-dev"
  [scale]="python3-pandas python3-dask python3-distributed python3-joblib"
)
order=(build test bench fuzz python lint import control scale)

wanted=("$@")
[ ${#wanted[@]} -eq 0 ] && wanted=("${order[@]}")

packages=()
for g in "${wanted[@]}"; do
  if [ -z "${groups[$g]+set}" ]; then
    echo "install-deps: no group named $g (groups: ${order[*]})" >&2
    exit 2
  fi
  read -r -a list <<<"${groups[$g]}"
  packages+=("${list[@]}")
done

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
