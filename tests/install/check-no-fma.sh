#!/usr/bin/env bash
# Fails when a binary holds a fused multiply-add instruction: every result is
# defined with a separate rounding of each product.
set -euo pipefail
for bin in "$@"; do
  n=$(objdump -d --no-show-raw-insn "$bin" | grep -cE '\svf(n)?m(add|sub|addsub|subadd)[0-9]*[ps][sd]\s' || true)
  if [ "$n" != 0 ]; then
    echo "$bin: $n fused multiply-add instructions"
    exit 1
  fi
  echo "$bin: no fused multiply-add"
done
