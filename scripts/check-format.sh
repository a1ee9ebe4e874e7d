#!/usr/bin/env bash
# Fails when a tracked C++ source differs from what clang-format makes of it
# with the style in .clang-format. `clang-format -i FILE` fixes one.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t sources < <(git ls-files '*.h' '*.cpp')
clang-format --dry-run -Werror "${sources[@]}"
echo "check-format: ${#sources[@]} files formatted"
