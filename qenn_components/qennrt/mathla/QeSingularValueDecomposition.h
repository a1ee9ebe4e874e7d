// Singular value decomposition A = U * diag(w) * V^T of a matrix<double>, and
// the truncated pseudo-inverse built on it.
//
// SingularValueDecomposition(a, w, v, maxIterations, wantV):
//   - m = a.Rows() and n = a.Cols() are taken from a's logical shape, so a
//     transposed view is decomposed as the transposed matrix.
//   - On return a holds U (m x n). Its storage, shape and transposed flag stay
//     as they were and every element is written through the logical element
//     rule, so every sharer of a's storage sees U. a's cursor is moved.
//   - w is assigned a new 1 x n matrix of singular values, v (only when wantV)
//     a new n x n matrix holding V itself, not V^T. With wantV false, v is not
//     touched and no work on V is done.
//   - Result 0: converged, and the singular values are in descending order,
//     ties in the order the diagonalisation left them, the columns of U and V
//     moved with them.
//   - Result -1: some singular value had not converged when iteration number
//     maxIterations began (after maxIterations - 1 QR sweeps), or
//     maxIterations < 1 with n >= 1, in which case no diagonalisation is
//     attempted. a, w and v then hold the state reached, unsorted.
//   - Result -1 too when a single-precision step overflows: finite operands
//     whose norm bound or rotation hypotenuse is not a finite single-precision
//     value (entries from about 3e38 up), where the result would be finite
//     but wrong. The decomposition stops at that step; a, w and v hold the state
//     reached. Inputs that already hold NaN or infinities are not overflows.
//   - A matrix with no elements gives 0, an empty w and (with wantV) an empty v.
//   - Allocation: w and v (when wantV) are the only containers created; the
//     superdiagonal and the columns saved while sorting share one plain
//     block that is freed before the return.
//
// The arithmetic is fixed down to the last bit: the hypotenuse and the norm
// bound of the splitting tests are single-precision quantities, some scalings
// multiply by a reciprocal computed once while others divide, and every sum
// runs from +0.0 in ascending index order. The code below states each of these
// rounding steps by name; it must be compiled without floating-point
// contraction.
//
// No lock is taken apart from the assignments of w and v. The caller keeps
// other threads away from a, w and v for the duration of the call.
#pragma once

#include <qennrt/mathla/QeMathLA.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>

namespace QeMathLA {

namespace svd_detail {

// Rounds a double to the nearest single-precision value.
inline float ToSingle(double x) {
  return static_cast<float>(x);
}

// Widens a single-precision value to double; exact.
inline double Widen(float x) {
  return static_cast<double>(x);
}

// |p| with the sign of q; a NaN q counts as negative, -0.0 as non-negative.
inline double Sign(double p, double q) {
  return q >= 0.0 ? std::fabs(p) : -std::fabs(p);
}

// sqrt(p^2 + q^2) without overflow, evaluated in single precision: the ratio
// and its square are single, the square root is taken in double and rounded
// back to single before the final single-precision product.
inline double Hypotenuse(double p, double q) {
  const float absP = std::fabs(ToSingle(p));
  const float absQ = std::fabs(ToSingle(q));
  if (absP > absQ) {
    const float t = absQ / absP;
    const float t2 = t * t;
    const double u = std::sqrt(Widen(t2) + 1.0);
    return Widen(ToSingle(u) * absP);
  }
  if (absQ == 0.0f) return 0.0;
  const float t = absP / absQ;
  const float t2 = t * t;
  const double u = std::sqrt(Widen(t2) + 1.0);
  return Widen(ToSingle(u) * absQ);
}

// What a decomposition ended with; the public result is 0 for kConverged and
// -1 for the others.
enum class Outcome { kConverged, kIterationLimit, kOverflow };

// True when a single-precision step overflowed: its operands are finite but
// its value is not.
inline bool Overflowed(double value, double p, double q) {
  return !std::isfinite(value) && std::isfinite(p) && std::isfinite(q);
}

// Logical element access with the strides the transposed flag gives: element
// (r, c) is data[r*rowStride + c*colStride]. Index products are formed in
// pointer width so large matrices do not overflow.
struct LogicalElements {
  double* data;
  std::ptrdiff_t rowStride;
  std::ptrdiff_t colStride;

  explicit LogicalElements(matrix<double>& mat)
      : data(mat.data),
        rowStride(mat.transposed ? 1 : mat.cols),
        colStride(mat.transposed ? mat.cols : 1) {}

  double& operator()(int r, int c) const { return data[r * rowStride + c * colStride]; }
};

}  // namespace svd_detail

namespace svd_detail {

inline Outcome Decompose(matrix<double>& a, matrix<double>& w, matrix<double>& v, int maxIterations,
                         bool wantV) {
  const int m = a.Rows();
  const int n = a.Cols();

  // New, uninitialised storage; every element is written before it is read.
  // The superdiagonal e (n) and, for the final ordering, one saved column of
  // U (m) and of V (n) share one scratch block.
  w = matrix<double>(1, n);
  if (wantV) v = matrix<double>(n, n);
  if (n < 1) return Outcome::kConverged;
  const std::size_t scratchSize = static_cast<std::size_t>(n) + static_cast<std::size_t>(m) +
                                  (wantV ? static_cast<std::size_t>(n) : 0);
  const std::unique_ptr<double[]> scratch(new double[scratchSize]);

  const LogicalElements A(a);
  const LogicalElements V(v);
  double* const W = w.data;
  double* const e = scratch.get();
  double* const savedU = e + n;
  double* const savedV = savedU + m;

  // The hypotenuse, or false when it overflowed single precision.
  auto hyp = [](double p, double q, double& out) {
    out = Hypotenuse(p, q);
    return !Overflowed(out, p, q);
  };

  // Negligible against the norm bound, added and compared in double.
  double bound = 0.0;
  auto negligible = [&bound](double q) { return std::fabs(q) + bound == bound; };

  double g = 0.0, scale = 0.0, s = 0.0;
  double f = 0.0, h = 0.0;
  int l = 0;

  // Householder reduction to upper bidiagonal form.
  for (int i = 0; i < n; ++i) {
    l = i + 1;
    e[i] = scale * g;
    g = s = scale = 0.0;
    if (i < m) {
      for (int k = i; k < m; ++k) scale += std::fabs(A(k, i));
      if (scale != 0.0) {
        const double r = 1.0 / scale;
        for (int k = i; k < m; ++k) A(k, i) = r * A(k, i);
        s = 0.0;
        for (int k = i; k < m; ++k) s += A(k, i) * A(k, i);
        f = A(i, i);
        g = -Sign(std::sqrt(s), f);
        h = f * g - s;
        A(i, i) = f - g;
        for (int j = l; j < n; ++j) {
          double dot = 0.0;
          for (int k = i; k < m; ++k) dot += A(k, i) * A(k, j);
          const double fj = dot / h;  // a true division
          for (int k = i; k < m; ++k) A(k, j) = A(k, j) + A(k, i) * fj;
        }
        for (int k = i; k < m; ++k) A(k, i) = scale * A(k, i);
      }
    }
    W[i] = scale * g;
    g = s = scale = 0.0;
    if (i < m && i != n - 1) {
      for (int k = l; k < n; ++k) scale += std::fabs(A(i, k));
      if (scale != 0.0) {
        const double r = 1.0 / scale;
        for (int k = l; k < n; ++k) A(i, k) = r * A(i, k);
        s = 0.0;
        for (int k = l; k < n; ++k) s += A(i, k) * A(i, k);
        f = A(i, l);
        g = -Sign(std::sqrt(s), f);
        h = f * g - s;
        A(i, l) = f - g;
        const double rh = 1.0 / h;
        for (int k = l; k < n; ++k) e[k] = A(i, k) * rh;
        for (int j = l; j < m; ++j) {
          double dot = 0.0;
          for (int k = l; k < n; ++k) dot += A(j, k) * A(i, k);
          for (int k = l; k < n; ++k) A(j, k) = A(j, k) + e[k] * dot;
        }
        for (int k = l; k < n; ++k) A(i, k) = scale * A(i, k);
      }
    }
    // The bound is kept as a single-precision value: max(bound, |e| + |w|)
    // with both terms rounded to single and added in single.
    const float boundP = ToSingle(bound);
    const float boundQ = ToSingle(std::fabs(e[i])) + ToSingle(std::fabs(W[i]));
    if (Overflowed(boundQ, e[i], W[i])) return Outcome::kOverflow;
    bound = Widen(boundP > boundQ ? boundP : boundQ);
  }

  // Accumulation of the right-hand transformations into V. g is the last
  // value phase one left (0, its final row step is always skipped), l = n.
  if (wantV) {
    for (int i = n - 1; i >= 0; --i) {
      if (i < n - 1) {
        if (g != 0.0) {
          const double ra = 1.0 / A(i, l);
          const double rg = 1.0 / g;
          for (int j = l; j < n; ++j) V(j, i) = (A(i, j) * ra) * rg;
          for (int j = l; j < n; ++j) {
            double dot = 0.0;
            for (int k = l; k < n; ++k) dot += A(i, k) * V(k, j);
            for (int k = l; k < n; ++k) V(k, j) = V(k, j) + V(k, i) * dot;
          }
        }
        for (int j = l; j < n; ++j) {
          V(i, j) = 0.0;
          V(j, i) = 0.0;
        }
      }
      V(i, i) = 1.0;
      g = e[i];
      l = i;
    }
  }

  // Accumulation of the left-hand transformations into U, over a.
  for (int i = (m < n ? m : n) - 1; i >= 0; --i) {
    l = i + 1;
    g = W[i];
    for (int j = l; j < n; ++j) A(i, j) = 0.0;
    if (g != 0.0) {
      g = 1.0 / g;
      for (int j = l; j < n; ++j) {
        double dot = 0.0;
        for (int k = l; k < m; ++k) dot += A(k, i) * A(k, j);
        const double fj = (dot / A(i, i)) * g;
        for (int k = i; k < m; ++k) A(k, j) = A(k, j) + A(k, i) * fj;
      }
      for (int j = i; j < m; ++j) A(j, i) = g * A(j, i);
    } else {
      for (int j = i; j < m; ++j) A(j, i) = 0.0;
    }
    A(i, i) = A(i, i) + 1.0;
  }

  // Without a single iteration allowed nothing can be diagonalised.
  if (maxIterations < 1) return Outcome::kIterationLimit;

  // Rotation of columns p and q of a logical matrix over `rows` rows; both
  // products are taken from the old pair and rounded before they are combined.
  auto rotate = [](const LogicalElements& M, int rows, int p, int q, double c, double sn) {
    for (int r = 0; r < rows; ++r) {
      const double y = M(r, p);
      const double z = M(r, q);
      M(r, p) = c * y + sn * z;
      M(r, q) = c * z - sn * y;
    }
  };

  // Diagonalisation by implicit-shift QR sweeps.
  for (int k = n - 1; k >= 0; --k) {
    for (int its = 1;; ++its) {
      // Split search. e[0] is always 0, so l = 0 ends the search; it is taken
      // as a split outright, so a NaN bound cannot run it past the first row.
      bool cancel = false;
      int nm = 0;
      for (l = k; l >= 0; --l) {
        nm = l - 1;
        if (l == 0 || negligible(e[l])) {
          cancel = false;
          break;
        }
        if (negligible(W[nm])) {
          cancel = true;
          break;
        }
      }
      if (cancel) {
        double c = 0.0;
        s = 1.0;
        for (int i = l; i <= k; ++i) {
          f = s * e[i];
          e[i] = e[i] * c;
          if (negligible(f)) break;
          g = W[i];
          if (!hyp(f, g, h)) return Outcome::kOverflow;
          W[i] = h;
          h = 1.0 / h;
          c = h * g;
          s = -(f * h);
          rotate(A, m, nm, i, c, s);
        }
      }
      double z = W[k];
      if (l == k) {
        if (z < 0.0) {
          W[k] = -z;
          if (wantV)
            for (int r = 0; r < n; ++r) V(r, k) = V(r, k) * -1.0;
        }
        break;
      }
      if (its == maxIterations) return Outcome::kIterationLimit;

      // Shift from the bottom 2 x 2 minor.
      double x = W[l];
      nm = k - 1;
      double y = W[nm];
      g = e[nm];
      h = e[k];
      f = ((y - z) * (y + z) + (g - h) * (g + h)) / ((h + h) * y);
      // Not checked: a ratio f beyond the single-precision range makes g
      // infinite, which only turns the term y / (f + sign(g, f)) into 0 where
      // its exact value is below y / 2f, already negligible against h.
      g = Hypotenuse(f, 1.0);
      f = ((x - z) * (x + z) + h * ((y / (f + Sign(g, f))) - h)) / x;

      // QR sweep.
      double c = 1.0;
      s = 1.0;
      for (int j = l; j <= nm; ++j) {
        const int i = j + 1;
        g = e[i];
        y = W[i];
        h = s * g;
        g = c * g;
        if (!hyp(f, h, z)) return Outcome::kOverflow;
        e[j] = z;
        c = f / z;  // true divisions
        s = h / z;
        f = x * c + g * s;
        g = g * c - x * s;
        h = y * s;
        y = y * c;
        if (wantV) rotate(V, n, j, i, c, s);
        if (!hyp(f, h, z)) return Outcome::kOverflow;
        W[j] = z;
        if (z != 0.0) {
          z = 1.0 / z;
          c = f * z;
          s = h * z;
        }
        f = c * g + s * y;
        x = c * y - s * g;
        rotate(A, m, j, i, c, s);
      }
      e[l] = 0.0;
      e[k] = f;
      W[k] = x;
    }
  }

  // Stable insertion sort into descending order, the columns of U and V
  // moving with their values; a value that is not strictly greater than its
  // predecessor (a NaN included) stays in place. Columns are copied element
  // by element, which is exact.
  auto copyColumn = [](const LogicalElements& M, int rows, int to, int from) {
    for (int r = 0; r < rows; ++r) M(r, to) = M(r, from);
  };
  for (int j = 1; j < n; ++j) {
    const double t = W[j];
    if (!(t > W[j - 1])) continue;
    for (int r = 0; r < m; ++r) savedU[r] = A(r, j);
    if (wantV)
      for (int r = 0; r < n; ++r) savedV[r] = V(r, j);
    int i = j - 1;
    for (; i >= 0 && t > W[i]; --i) {
      W[i + 1] = W[i];
      copyColumn(A, m, i + 1, i);
      if (wantV) copyColumn(V, n, i + 1, i);
    }
    const int p = i + 1;
    W[p] = t;
    for (int r = 0; r < m; ++r) A(r, p) = savedU[r];
    if (wantV)
      for (int r = 0; r < n; ++r) V(r, p) = savedV[r];
  }
  return Outcome::kConverged;
}

}  // namespace svd_detail

inline int SingularValueDecomposition(matrix<double>& a, matrix<double>& w, matrix<double>& v,
                                      int maxIterations, bool wantV) {
  return svd_detail::Decompose(a, w, v, maxIterations, wantV) == svd_detail::Outcome::kConverged
             ? 0
             : -1;
}

// A working deep copy is decomposed (75 iterations; reaching the limit is not
// examined); singular values below tolerance * w[0] are dropped, a zero one
// gives a zero factor, the others their reciprocal; the result is
// V * diag(r) * U^T, with Cols() rows and Rows() columns. A matrix with no
// elements gives an empty result. A decomposition that overflowed single
// precision gives a result of that shape filled with NaN: no finite matrix
// computed from it would be right.
template <>
inline matrix<double> matrix<double>::PseudoInverse(float tolerance) const {
  matrix<double> u(*this, true);
  matrix<double> w;
  matrix<double> v;
  const svd_detail::Outcome outcome = svd_detail::Decompose(u, w, v, 75, true);
  const int n = u.Cols();
  if (n < 1 || u.Rows() < 1) return matrix<double>();
  if (outcome == svd_detail::Outcome::kOverflow) {
    matrix<double> nan(n, u.Rows());
    nan.Fill(std::numeric_limits<double>::quiet_NaN());
    return nan;
  }

  const double threshold = svd_detail::Widen(tolerance) * w(0, 0);
  const svd_detail::LogicalElements V(v);
  for (int i = 0; i < n; ++i) {
    const double s = w(0, i);
    double r;
    if (threshold > s)
      r = 0.0;
    else if (s == 0.0)
      r = s;
    else
      r = 1.0 / s;
    for (int k = 0; k < n; ++k) V(k, i) = r * V(k, i);
  }
  return v * u.Transpose();
}

}  // namespace QeMathLA
