// The rows of a full connection's fused weight derivative and its sum, in
// two forms that give the same bits: element by element, and four elements
// a step with AVX2. Internal to the library; CQeConnection picks the form
// the processor allows, the tests compare the two.
#pragma once

#include <cstddef>

#include <qennrt/mathla/QeKernels.h>

namespace QeElements {

// The rows of a full connection's fused derivative and sum: for r < rows,
// w[r][c] = x[c] * delta[r] (c < copied; the elements past it scaled in
// place), then s[r][c] = s[r][c] + w[r][c]; for the rows past `rows`,
// s += w alone. The three ranges do not overlap.
inline void DerivativeRows(double* out, double* sum, int allRows, int cols, const double* x,
                           const double* delta, int rows, int copied) {
  for (int r = 0; r < allRows; ++r) {
    double* w = out + static_cast<std::ptrdiff_t>(r) * cols;
    double* s = sum + static_cast<std::ptrdiff_t>(r) * cols;
    if (r < rows) {
      const double scale = delta[r];
      for (int c = 0; c < copied; ++c) {
        const double t = x[c] * scale;
        w[c] = t;
        s[c] = s[c] + t;
      }
      for (int c = copied; c < cols; ++c) {
        w[c] *= scale;
        s[c] = s[c] + w[c];
      }
      continue;
    }
    for (int c = 0; c < cols; ++c) s[c] = s[c] + w[c];
  }
}

#if defined(__x86_64__)
// The same rows four elements a step (never FMA: each product rounds on its
// own, each lane as the element loop), taken when the processor has AVX2.
QENN_AVX2_TARGET inline void DerivativeRowsAvx2(double* out, double* sum, int allRows, int cols,
                                                const double* x, const double* delta, int rows,
                                                int copied) {
  using Lanes = QeMathLA::lanes::Avx2;
  constexpr int W = Lanes::kWidth;
  if (rows == allRows && copied == cols && cols % W == 0) {
    // Every row whole, a multiple of the lane width long: the common shape.
    for (int r = 0; r < rows; ++r) {
      double* w = out + static_cast<std::ptrdiff_t>(r) * cols;
      double* s = sum + static_cast<std::ptrdiff_t>(r) * cols;
      const Lanes::Reg f = Lanes::Broadcast(delta[r]);
      for (int c = 0; c < cols; c += W) {
        const Lanes::Reg t = Lanes::Mul(Lanes::Load(x + c), f);
        Lanes::Store(w + c, t);
        Lanes::Store(s + c, Lanes::Add(Lanes::Load(s + c), t));
      }
    }
    return;
  }
  for (int r = 0; r < allRows; ++r) {
    double* w = out + static_cast<std::ptrdiff_t>(r) * cols;
    double* s = sum + static_cast<std::ptrdiff_t>(r) * cols;
    int c = 0;
    if (r < rows) {
      const double scale = delta[r];
      const Lanes::Reg f = Lanes::Broadcast(scale);
      for (; c + W <= copied; c += W) {
        const Lanes::Reg t = Lanes::Mul(Lanes::Load(x + c), f);
        Lanes::Store(w + c, t);
        Lanes::Store(s + c, Lanes::Add(Lanes::Load(s + c), t));
      }
      for (; c < copied; ++c) {
        const double t = x[c] * scale;
        w[c] = t;
        s[c] = s[c] + t;
      }
      for (; c < cols; ++c) {
        w[c] *= scale;
        s[c] = s[c] + w[c];
      }
      continue;
    }
    for (; c + W <= cols; c += W)
      Lanes::Store(s + c, Lanes::Add(Lanes::Load(s + c), Lanes::Load(w + c)));
    for (; c < cols; ++c) s[c] = s[c] + w[c];
  }
}
#endif

}  // namespace QeElements
