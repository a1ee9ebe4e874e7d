#!/usr/bin/env bash
# Builds the host program of docs/embedding.md against the installed package
# and runs it. The guide's C++ blocks, joined in order, are the program's one
# source file; its CMake block is the project, and its shell block builds the
# same program through pkg-config (with this test's prefix for /opt/qenn).
# Both programs must succeed on a stored network; the first must fail with a
# message naming the file and status 1 on a damaged one.
#
#   run-guide.sh BUILD_DIR WORK_DIR GUIDE CXX [CXX_FLAGS [EXE_LINKER_FLAGS]]
#   CMAKE  the cmake to use (default: the one on PATH)
set -euo pipefail
build=$1 work=$2 guide=$3 cxx=$4 cxxflags=${5:-} ldflags=${6:-}
cmake=${CMAKE:-cmake}

rm -rf "$work"
mkdir -p "$work/src" "$work/run"
prefix="$work/prefix"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

# The lines between a fence that opens a block of the language and the next
# closing fence.
block() { awk -v lang="$1" '$0 == "```" lang {on = 1; next} /^```/ {on = 0} on' "$guide"; }
block cmake >"$work/src/CMakeLists.txt"
block cpp >"$work/src/host.cpp"
# The compiler of this build, with its flags: a sanitized library needs a
# sanitized host.
block sh | sed -e "s|/opt/qenn|$prefix|g" -e "s|^c++ |$cxx $cxxflags $ldflags |" >"$work/src/build.sh"
[ -s "$work/src/CMakeLists.txt" ] || { echo "no cmake block in $guide"; exit 1; }
[ -s "$work/src/host.cpp" ] || { echo "no cpp block in $guide"; exit 1; }
grep -q pkg-config "$work/src/build.sh" || { echo "no pkg-config block in $guide"; exit 1; }

"$cmake" -S "$work/src" -B "$work/host-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
"$cmake" --build "$work/host-build" >/dev/null
host="$work/host-build/host"
(cd "$work/src" && env -u PKG_CONFIG_PATH bash -euo pipefail build.sh)

# A network as the tool stores it: the demo's dynamic model.
"$prefix/bin/qenn" demo --dir "$work/demo" >/dev/null
model="$work/demo/qenn-demo.qenn"
cd "$work/run"
env -u LD_LIBRARY_PATH "$host" "$model" >out.txt
grep -q '^host ok$' out.txt || { echo "the guide's program did not finish:"; cat out.txt; exit 1; }
grep -q '^inputs: 2, outputs: 1, dynamic$' out.txt || { echo "unexpected channels:"; cat out.txt; exit 1; }
env -u LD_LIBRARY_PATH "$work/src/host" "$model" >pc-out.txt
cmp -s out.txt pc-out.txt || { echo "the pkg-config build printed otherwise:"; cat pc-out.txt; exit 1; }

# One byte changed in the middle: the checksum refuses the file.
cp "$model" damaged.qenn
size=$(stat -c %s damaged.qenn)
printf '\xff' | dd of=damaged.qenn bs=1 seek=$((size / 2)) conv=notrunc status=none
cmp -s "$model" damaged.qenn && printf '\x00' | dd of=damaged.qenn bs=1 seek=$((size / 2)) conv=notrunc status=none
status=0
env -u LD_LIBRARY_PATH "$host" damaged.qenn >/dev/null 2>err.txt || status=$?
if [ "$status" != 1 ] || ! grep -q '^damaged.qenn: ' err.txt; then
  echo "a damaged archive gave status $status:"; cat err.txt; exit 1
fi
echo "the guide's program builds and runs"
