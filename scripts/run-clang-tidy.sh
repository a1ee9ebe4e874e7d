#!/usr/bin/env bash
# Runs clang-tidy, with the checks of .clang-tidy, over the sources of the
# runtime library, the plug-in and the tool, in parallel. The compile
# database comes from the clang preset (configured here first), so
# clang-tidy sees exactly the flags the clang build uses. Headers of those
# folders are checked through the sources that include them.
#
#   JOBS  parallel clang-tidy processes (default: the processor count)
#
# Exits non-zero when any check reports a finding.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
db=build/clang

cmake --preset clang >/dev/null

mapfile -t sources < <(git ls-files 'qenn_components/*.cpp' 'tools/*.cpp')
echo "run-clang-tidy: ${#sources[@]} files, $jobs at a time"
if ! printf '%s\n' "${sources[@]}" |
    xargs -P "$jobs" -n 2 clang-tidy -p "$db" --quiet 2> >(grep -v -E '^[0-9]+ warnings? generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter' >&2); then
  echo "run-clang-tidy: findings above" >&2
  exit 1
fi
echo "run-clang-tidy: no findings"
