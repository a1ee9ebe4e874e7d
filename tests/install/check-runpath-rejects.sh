#!/usr/bin/env bash
# check-runpath-rejects.sh SAMPLE WORK_DIR CMAKE
#
# The RUNPATH check itself: a copy of the executable SAMPLE (whose RUNPATH is
# "$ORIGIN/../lib") gets each RUNPATH below in a tree of its own, and
# check-runpath.sh must accept the sound ones and reject every other.
set -euo pipefail
sample=$1
work=$2
cmake=$3
here=$(dirname "$0")
rm -rf "$work"

# form|expected (0: accepted, 1: rejected); no form longer than the sample's
# own, which is rewritten in place.
cases=(
  '$ORIGIN/../lib|0'
  '$ORIGIN/..|0'
  '$ORIGIN/..:|1'
  ':$ORIGIN/..|1'
  '$ORIGIN::|1'
  ':|1'
  'lib|1'
  '$ORIGIN/../no|1'
  '$ORIGIN/../..|1'
)
failures=0
n=0
for c in "${cases[@]}"; do
  form=${c%|*}
  expected=${c##*|}
  n=$((n + 1))
  tree=$work/tree$n
  mkdir -p "$tree/bin" "$tree/lib"
  cp "$sample" "$tree/bin/prog"
  "$cmake" -DFILE="$tree/bin/prog" -DRUNPATH="$form" -P "$here/SetRunpath.cmake"
  set +e
  bash "$here/check-runpath.sh" --tree "$tree" >"$tree.log" 2>&1
  rc=$?
  set -e
  [ "$rc" -eq 0 ] || rc=1
  if [ "$rc" -ne "$expected" ]; then
    echo "RUNPATH [$form]: check gave $rc, expected $expected"
    cat "$tree.log"
    failures=$((failures + 1))
  fi
done
rm -rf "$work"
[ "$failures" -eq 0 ] && echo "the check accepts and rejects as it should"
exit "$failures"
