// Reproducible test values: a small linear congruential generator whose
// sequence depends on the seed alone, the same on every platform.
#pragma once

#include <cstdint>

namespace qenntest {

// Values in [-scale, scale].
class Values {
 public:
  explicit Values(std::uint32_t seed) : m_state(seed * 2654435761u + 12345u) {}
  double Next(double scale) {
    m_state = m_state * 1664525u + 1013904223u;
    return ((m_state >> 8) / double(1u << 24) * 2.0 - 1.0) * scale;
  }

 private:
  std::uint32_t m_state;
};

}  // namespace qenntest
