#!/usr/bin/env bash
# Fuzzes the network loader for a bounded time.
#
# Configures a clang build (libFuzzer, AddressSanitizer, UndefinedBehavior-
# Sanitizer) in build/fuzz, builds the fuzz target, writes a seed corpus of
# valid archives and runs the fuzzer on it.
#
#   FUZZ_SECONDS  run time in seconds (default 60)
#   FUZZ_JOBS     parallel fuzzing processes (default 1)
#   JOBS          parallel compile jobs (default: the processor count)
#
# New inputs accumulate in build/fuzz/corpus across runs; a crash, leak,
# timeout or out-of-memory input is written to build/fuzz/artifacts/ and the
# script exits non-zero.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/fuzz"
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-1}
cxx=${FUZZ_CXX:-clang++}

if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "run-fuzz: $cxx not found; install clang and libclang-rt-dev" >&2
  exit 1
fi

cmake -S "$root/fuzz" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}"

seeds="$build/seeds"
corpus="$build/corpus"
artifacts="$build/artifacts"
rm -rf "$seeds"
mkdir -p "$seeds" "$corpus" "$artifacts"
"$build/make_seed_corpus" "$seeds"

# The plug-in must not be found: the fuzzer links the library statically.
unset LD_LIBRARY_PATH

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

# -max_len covers the largest seeds (the networks at the archive limits, up
# to 1.3 MB), so they reach the loader whole.
args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024
      -max_len=2097152 -print_final_stats=1 -artifact_prefix="$artifacts/")
if [ "$jobs" -gt 1 ]; then
  args+=(-fork="$jobs" -ignore_crashes=0)
fi

echo "run-fuzz: fuzzing the network loader for $seconds s"
"$build/network_loader_fuzz" "${args[@]}" "$corpus" "$seeds"
