// Lane types: a few SIMD operations on doubles, one type per instruction set,
// over which the wide kernels are written once (QeKernelsWide.h).
//
// Each lane type L offers exactly what the kernels use:
//   L::Reg                 a register of L::kWidth doubles
//   L::Load(p), L::Store(p, r)   kWidth contiguous doubles, no alignment asked
//   L::Add(a, b), L::Mul(a, b)   lane by lane, each result rounded once
//   L::Broadcast(x), L::Zero()   every lane x, every lane +0.0
//   L::LoadColumns(p, ld, out)   the kWidth x kWidth block of rows p, p + ld,
//                                ...: out[c] holds column c, lane q row q
// There is deliberately no fused multiply-add: the kernels must round each
// product before it is added, as the plain loops do.
//
// Sse2 needs nothing beyond x86-64 itself. Avx2's operations carry the avx2
// target, so they may only be called from code compiled for it
// (QENN_AVX2_TARGET) and only on processors that have it (HasAvx2()).
#pragma once

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>

// Marks a function as compiled for AVX2 (and no more: FMA stays off).
#define QENN_AVX2_TARGET __attribute__((target("avx2")))

namespace QeMathLA::lanes {

// True when the running processor has AVX2.
inline bool HasAvx2() noexcept {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

struct Sse2 {
  using Reg = __m128d;
  static constexpr int kWidth = 2;

  static Reg Load(const double* p) noexcept { return _mm_loadu_pd(p); }
  static void Store(double* p, Reg r) noexcept { _mm_storeu_pd(p, r); }
  static Reg Add(Reg a, Reg b) noexcept { return _mm_add_pd(a, b); }
  static Reg Mul(Reg a, Reg b) noexcept { return _mm_mul_pd(a, b); }
  static Reg Broadcast(double x) noexcept { return _mm_set1_pd(x); }
  static Reg Zero() noexcept { return _mm_setzero_pd(); }
  static void LoadColumns(const double* p, std::ptrdiff_t ld, Reg out[2]) noexcept {
    const Reg r0 = _mm_loadu_pd(p);
    const Reg r1 = _mm_loadu_pd(p + ld);
    out[0] = _mm_unpacklo_pd(r0, r1);
    out[1] = _mm_unpackhi_pd(r0, r1);
  }
};

struct Avx2 {
  using Reg = __m256d;
  static constexpr int kWidth = 4;

  QENN_AVX2_TARGET static Reg Load(const double* p) noexcept { return _mm256_loadu_pd(p); }
  QENN_AVX2_TARGET static void Store(double* p, Reg r) noexcept { _mm256_storeu_pd(p, r); }
  QENN_AVX2_TARGET static Reg Add(Reg a, Reg b) noexcept { return _mm256_add_pd(a, b); }
  QENN_AVX2_TARGET static Reg Mul(Reg a, Reg b) noexcept { return _mm256_mul_pd(a, b); }
  QENN_AVX2_TARGET static Reg Broadcast(double x) noexcept { return _mm256_set1_pd(x); }
  QENN_AVX2_TARGET static Reg Zero() noexcept { return _mm256_setzero_pd(); }
  // Two 128-bit halves a register, then unpack: this keeps the work off the
  // single cross-lane shuffle unit.
  QENN_AVX2_TARGET static void LoadColumns(const double* p, std::ptrdiff_t ld,
                                           Reg out[4]) noexcept {
    const double* r0 = p;
    const double* r1 = r0 + ld;
    const double* r2 = r1 + ld;
    const double* r3 = r2 + ld;
    const Reg lo02 =
        _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(r0)), _mm_loadu_pd(r2), 1);
    const Reg lo13 =
        _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(r1)), _mm_loadu_pd(r3), 1);
    const Reg hi02 =
        _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(r0 + 2)), _mm_loadu_pd(r2 + 2), 1);
    const Reg hi13 =
        _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(r1 + 2)), _mm_loadu_pd(r3 + 2), 1);
    out[0] = _mm256_unpacklo_pd(lo02, lo13);
    out[1] = _mm256_unpackhi_pd(lo02, lo13);
    out[2] = _mm256_unpacklo_pd(hi02, hi13);
    out[3] = _mm256_unpackhi_pd(hi02, hi13);
  }
};

}  // namespace QeMathLA::lanes

#endif  // __x86_64__
