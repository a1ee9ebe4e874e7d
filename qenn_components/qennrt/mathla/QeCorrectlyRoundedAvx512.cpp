// The AVX-512 array forms of the correctly rounded tanh and log cosh: the
// lane kernels of QeCorrectlyRounded.cpp over eight-double registers. The
// whole file is compiled for AVX-512 F and DQ, so that the comparisons and
// selections of the shared kernels become mask operations (a function given
// the target alone would still lower its always-inlined helpers for the
// baseline, one element at a time). They run only where the processor has
// AVX-512 (QeCorrectlyRounded.cpp checks), and give the scalar functions'
// bits by construction, as every form does. The standard headers are
// included before the target is set, so nothing shared with other files is
// compiled for AVX-512.
#include <qennrt/mathla/QeCorrectlyRounded.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__x86_64__) && !defined(QENN_SCALAR_TRANSFER_FUNCTIONS)

// Passing SIMD registers between inlined helpers is never a call across
// the ABI: every helper taking one is always inlined.
#pragma GCC diagnostic ignored "-Wpsabi"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512dq"))), apply_to = function)
#else
#pragma GCC target("avx512f,avx512dq")
#endif

namespace {

#include <qennrt/mathla/QeCorrectlyRoundedForms.inc>

}  // namespace

namespace QeMathLA::CorrectlyRoundedAvx512 {

void TanhAvx512(const double* x, double* y, int n) noexcept {
  OverArray<D8, TanhKernel>(x, y, n);
}

void LogCoshAvx512(const double* x, double* y, int n) noexcept {
  OverArray<D8, LogCoshKernel>(x, y, n);
}

}  // namespace QeMathLA::CorrectlyRoundedAvx512

#if defined(__clang__)
#pragma clang attribute pop
#endif

#endif
