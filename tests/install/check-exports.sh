#!/usr/bin/env bash
# Fails when a shared library exports anything but the public interface:
# the public classes (with their thunks, vtables and type information), the
# free operators, the containers' namespace, the platform calls, the global
# factory, the plug-in creators, and the vague-linkage instantiations that
# standard and Boost headers emit wherever they are used.
set -euo pipefail
lib=$1
public='^((non-)?virtual thunk to |typeinfo for |typeinfo name for |vtable for |VTT for |guard variable for )?'
public+='(CQe|QeRTArchive|QeTagArray|QeArchiveError|QeArchiveLimits|QePlatform::|QeMathLA::|theLayerFactory$|PolyType[1-9]Creator$|operator(<<|>>)\(|([a-z ]+ )?(std|boost)::)'
# AddressSanitizer adds an "__odr_asan." twin of every exported variable.
leaks=$(nm -D --defined-only -C "$lib" | cut -d' ' -f3- | sed 's/^__odr_asan\.//' | grep -vE "$public" || true)
if [ -n "$leaks" ]; then
  echo "$lib exports internal symbols:"
  echo "$leaks"
  exit 1
fi
count=$(nm -D --defined-only "$lib" | wc -l)
echo "$lib: $count exported symbols, all public"
