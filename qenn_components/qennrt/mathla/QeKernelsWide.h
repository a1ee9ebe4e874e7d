// The wide forms of the kernels, written once over the lane type `Lanes`
// (QeLanes.h). Every output keeps its own accumulator (one lane) and adds its
// terms in ascending k, each product rounded before it is added, so the
// results are those of the plain loops in QeKernels.h, bit for bit, whatever
// the lane width.
//
// No include guard: QeKernels.h includes this file once per instruction set,
// inside namespace fast::<set> where `Lanes` names that set's lane type and
// QENN_WIDE_TARGET its target attribute. A function is compiled for the
// instruction set named where it is defined, so each set gets its own
// definitions of the same code.

// Element-wise a = a (+ or *) b, eight elements a step; returns how many
// elements were done. a and b must not overlap.
template <bool kMultiply>
QENN_WIDE_TARGET inline int ElementWise(double* a, const double* b, int n) noexcept {
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int q = 0; q < 8; q += Lanes::kWidth) {
      const typename Lanes::Reg x = Lanes::Load(a + i + q);
      const typename Lanes::Reg y = Lanes::Load(b + i + q);
      Lanes::Store(a + i + q, kMultiply ? Lanes::Mul(x, y) : Lanes::Add(x, y));
    }
  }
  return i;
}

// The product in the defining loop's operand order.
template <bool kMatrixFirst>
QENN_WIDE_TARGET inline typename Lanes::Reg LaneTerm(typename Lanes::Reg m,
                                                     typename Lanes::Reg x) noexcept {
  return kMatrixFirst ? Lanes::Mul(m, x) : Lanes::Mul(x, m);
}

// Lane q gets p[q * stride].
QENN_WIDE_TARGET inline typename Lanes::Reg Gather(const double* p,
                                                   std::ptrdiff_t stride) noexcept {
  alignas(32) double lanes[Lanes::kWidth];
  for (int q = 0; q < Lanes::kWidth; ++q) lanes[q] = p[q * stride];
  return Lanes::Load(lanes);
}

// y[q * ys] gets lane q.
QENN_WIDE_TARGET inline void Scatter(double* y, std::ptrdiff_t ys, typename Lanes::Reg r) noexcept {
  if (ys == 1) {
    Lanes::Store(y, r);
    return;
  }
  alignas(32) double lanes[Lanes::kWidth];
  Lanes::Store(lanes, r);
  for (int q = 0; q < Lanes::kWidth; ++q) y[q * ys] = lanes[q];
}

// Rows r .. r + kGroups * W - 1 of the row sums at once, W = the lane width,
// one group of W rows a register. For each step of W k, the W x W block of a
// group is turned so that lane q holds row r + q.
template <bool kMatrixFirst, int kGroups>
QENN_WIDE_TARGET inline void RowSumsBlock(const double* m, std::ptrdiff_t ld, const double* x,
                                          std::ptrdiff_t xs, int K, double* y,
                                          std::ptrdiff_t ys) noexcept {
  constexpr int W = Lanes::kWidth;
  typename Lanes::Reg acc[kGroups];
  for (int g = 0; g < kGroups; ++g) acc[g] = Lanes::Zero();
  int k = 0;
  for (; k + W <= K; k += W) {
    typename Lanes::Reg xk[W];
    for (int c = 0; c < W; ++c) xk[c] = Lanes::Broadcast(x[(k + c) * xs]);
#pragma GCC unroll 2
    for (int g = 0; g < kGroups; ++g) {
      typename Lanes::Reg column[W];
      Lanes::LoadColumns(m + W * g * ld + k, ld, column);
      for (int c = 0; c < W; ++c)
        acc[g] = Lanes::Add(acc[g], LaneTerm<kMatrixFirst>(column[c], xk[c]));
    }
  }
  for (; k < K; ++k) {
    const typename Lanes::Reg xk = Lanes::Broadcast(x[k * xs]);
    for (int g = 0; g < kGroups; ++g)
      acc[g] = Lanes::Add(acc[g], LaneTerm<kMatrixFirst>(Gather(m + W * g * ld + k, ld), xk));
  }
  for (int g = 0; g < kGroups; ++g) Scatter(y + W * g * ys, ys, acc[g]);
}

// y[r*ys] = sum_k M[r*ld + k] (.) x[k*xs], r < n: M's rows contiguous in k.
template <bool kMatrixFirst>
QENN_WIDE_TARGET inline void RowSums(const double* M, std::ptrdiff_t ld, int n, const double* x,
                                     std::ptrdiff_t xs, int K, double* y,
                                     std::ptrdiff_t ys) noexcept {
  constexpr int W = Lanes::kWidth;
  int r = 0;
  // Two groups a block: more rows hide more latency but, past that, the
  // concurrent row streams defeat the prefetcher on large matrices.
  for (; r + 2 * W <= n; r += 2 * W)
    RowSumsBlock<kMatrixFirst, 2>(M + r * ld, ld, x, xs, K, y + r * ys, ys);
  for (; r + W <= n; r += W)
    RowSumsBlock<kMatrixFirst, 1>(M + r * ld, ld, x, xs, K, y + r * ys, ys);
  for (; r < n; ++r) y[r * ys] = RowSumPlain<kMatrixFirst>(M + r * ld, x, xs, K);
}

// y[r*ys] = sum_k M[k*ld + r] (.) x[k*xs], r < n: outputs contiguous along
// each of M's rows.
template <bool kMatrixFirst>
QENN_WIDE_TARGET inline void ColumnSums(const double* M, std::ptrdiff_t ld, int n, const double* x,
                                        std::ptrdiff_t xs, int K, double* y,
                                        std::ptrdiff_t ys) noexcept {
  constexpr int W = Lanes::kWidth;
  constexpr int kAccs = 8;  // enough independent sums to hide the add latency
  int r = 0;
  for (; r + W * kAccs <= n; r += W * kAccs) {
    typename Lanes::Reg acc[kAccs];
    for (int q = 0; q < kAccs; ++q) acc[q] = Lanes::Zero();
    const double* row = M + r;
    for (int k = 0; k < K; ++k, row += ld) {
      const typename Lanes::Reg xk = Lanes::Broadcast(x[k * xs]);
#pragma GCC unroll 8
      for (int q = 0; q < kAccs; ++q)
        acc[q] = Lanes::Add(acc[q], LaneTerm<kMatrixFirst>(Lanes::Load(row + W * q), xk));
    }
    for (int q = 0; q < kAccs; ++q) Scatter(y + (r + W * q) * ys, ys, acc[q]);
  }
  for (; r + W <= n; r += W) {
    typename Lanes::Reg acc = Lanes::Zero();
    const double* row = M + r;
    for (int k = 0; k < K; ++k, row += ld)
      acc = Lanes::Add(acc, LaneTerm<kMatrixFirst>(Lanes::Load(row), Lanes::Broadcast(x[k * xs])));
    Scatter(y + r * ys, ys, acc);
  }
  for (; r < n; ++r) y[r * ys] = ColumnSumPlain<kMatrixFirst>(M + r, ld, x, xs, K);
}
