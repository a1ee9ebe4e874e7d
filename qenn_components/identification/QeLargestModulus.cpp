/*
 * Finds the largest eigenvalue modulus of an n x n matrix, row by row in a, by squaring it 48
 * times and taking the matching root of its size. This needs no eigenvalue solver and also handles
 * complex pairs.
 */
#include "QeLargestModulus.h"

#include <algorithm>
#include <cmath>

namespace qeident {

namespace {

constexpr int kSquarings = 48;

double MaxAbs(const std::vector<double>& m) {
  double s = 0.0;
  for (double v : m) s = std::max(s, std::fabs(v));
  return s;
}

}  // namespace

double LargestEigenvalueModulus(std::vector<double> a, int n) {
  const auto size = static_cast<std::size_t>(n);
  double scale = MaxAbs(a);
  if (n < 1 || !(scale > 0.0)) return 0.0;
  if (!std::isfinite(scale)) return scale;
  for (double& v : a) v /= scale;
  // a = A^k / exp(logNorm).
  double logNorm = std::log(scale);
  double power = 1.0;
  std::vector<double> square(a.size());
  for (int step = 0; step < kSquarings; ++step) {
    for (std::size_t i = 0; i < size; ++i)
      for (std::size_t j = 0; j < size; ++j) {
        double s = 0.0;
        for (std::size_t l = 0; l < size; ++l) s += a[i * size + l] * a[l * size + j];
        square[i * size + j] = s;
      }
    a.swap(square);
    power *= 2.0;
    // Squaring the matrix squares the factor taken out of it, so its logarithm doubles.
    logNorm *= 2.0;
    scale = MaxAbs(a);
    // A nilpotent matrix such as [0 1; 0 0] becomes zero, and its eigenvalues are all 0.
    if (!(scale > 0.0)) return 0.0;
    // Rescaled after each squaring so that the powers neither overflow nor vanish.
    for (double& v : a) v /= scale;
    logNorm += std::log(scale);
  }
  return std::exp(logNorm / power);
}

}  // namespace qeident
