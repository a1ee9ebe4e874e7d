// A small 64-bit generator with a fixed definition (splitmix64): the same
// seed gives the same numbers on every platform and with every standard
// library, which the distributions of <random> do not promise. Header only;
// a plain value.
#pragma once

#include <cstdint>

class CQeSplitMix64 {
 public:
  explicit CQeSplitMix64(std::uint64_t seed) : m_state(seed) {}

  std::uint64_t Next() {
    std::uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  // Uniform in [0, 1): the top 53 bits.
  double Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

  // Uniform in [lo, hi).
  double Uniform(double lo, double hi) { return lo + (hi - lo) * Unit(); }

 private:
  std::uint64_t m_state;
};
