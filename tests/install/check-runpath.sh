#!/usr/bin/env bash
# check-runpath.sh BUILD_DIR WORK_DIR CMAKE
# check-runpath.sh --tree DIR
#
# Installs the build into WORK_DIR/prefix, then reads the dynamic section of
# every executable and shared library built into BUILD_DIR and installed into
# the prefix (with --tree: of DIR alone, nothing installed). Each RUNPATH entry must be non-empty (the dynamic loader reads
# an empty entry as the current directory), absolute or relative to $ORIGIN,
# and name an existing folder inside the tree its file belongs to; no file may
# carry the older RPATH tag, which LD_LIBRARY_PATH cannot override.
set -euo pipefail
if [ "$1" = "--tree" ]; then
  trees=("$(cd "$2" && pwd -P)")
else
  build=$(cd "$1" && pwd -P)
  work=$2
  cmake=$3
  rm -rf "$work"
  mkdir -p "$work"
  prefix=$(cd "$work" && pwd -P)/prefix
  "$cmake" --install "$build" --prefix "$prefix" >/dev/null
  trees=("$build" "$prefix")
fi

failures=0
fail() {
  echo "$1"
  failures=$((failures + 1))
}

# check FILE TREE: the RUNPATH rules above for one file of TREE.
check() {
  local file=$1 tree=$2 dynamic runpath entry folder resolved
  dynamic=$(readelf -d "$file" 2>/dev/null || true)
  if grep -q '(RPATH)' <<<"$dynamic"; then
    fail "$file: has an RPATH tag"
  fi
  runpath=$(sed -n 's/.*(RUNPATH).*\[\(.*\)\]$/\1/p' <<<"$dynamic")
  grep -q '(RUNPATH)' <<<"$dynamic" || return 0
  if [ -z "$runpath" ] || [[ "$runpath" == :* ]] || [[ "$runpath" == *: ]] ||
    [[ "$runpath" == *::* ]]; then
    fail "$file: RUNPATH [$runpath] has an empty entry"
  fi
  IFS=':' read -r -a entries <<<"$runpath"
  for entry in "${entries[@]}"; do
    [ -n "$entry" ] || continue
    case "$entry" in
      '$ORIGIN'* | '${ORIGIN}'*)
        folder=$(dirname "$file")${entry#*ORIGIN}
        folder=${folder/\}/}
        ;;
      /*) folder=$entry ;;
      *)
        fail "$file: RUNPATH entry '$entry' is relative to the current directory"
        continue
        ;;
    esac
    if ! resolved=$(cd "$folder" 2>/dev/null && pwd -P); then
      fail "$file: RUNPATH entry '$entry' names no folder"
    elif [[ "$resolved/" != "$tree"/* ]]; then
      fail "$file: RUNPATH entry '$entry' leaves $tree ($resolved)"
    fi
  done
}

# Every ELF executable and shared library of a tree, leaving out CMake's own
# probes and the install tests' scratch folders (outside projects, prefixes).
elf_files() {
  find "$1" \( -path '*/CMakeFiles' -o -path "$1/tests/install/work*" \) -prune -o \
    -type f -print | while read -r f; do
    if [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ]; then
      case "$(readelf -h "$f" 2>/dev/null | sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p')" in
        EXEC | DYN) echo "$f" ;;
      esac
    fi
  done
}

for tree in "${trees[@]}"; do
  count=0
  while read -r f; do
    check "$f" "$tree"
    count=$((count + 1))
  done < <(elf_files "$tree")
  if [ "$count" -eq 0 ]; then
    fail "$tree: no executables or libraries found"
  fi
  echo "$tree: $count files"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures RUNPATH faults"
  exit 1
fi
echo "every RUNPATH is clean"
