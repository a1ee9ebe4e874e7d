// Correctly rounded tanh, cosh and log.
//
// For every double argument each function returns the exact mathematical
// value rounded once to the nearest double (ties to even), so its results
// are the same bits on every x86-64 machine, whatever its instruction sets
// and C library: nothing here calls the C library's versions or uses a fused
// multiply-add. Special values:
//   Tanh: +-0 and subnormals are returned unchanged (sign kept), +-inf gives
//         +-1, and the result is +-1 exactly from where the rounded value is.
//   Cosh: +-0 gives 1, +-inf gives +inf, and the result is +inf from where
//         the rounded value overflows.
//   Log:  +-0 gives -inf, +inf gives +inf, 1 gives +0, every negative
//         argument (-inf too) gives the quiet NaN 0x7ff8000000000000.
//   A NaN argument is returned quiet, with its sign and payload.
//
// Each call first tries a double-double evaluation with a proven error
// bound and a rounding test (a cheaper table-driven one before it);
// the rare argument the test cannot decide goes to an exact multi-word
// evaluation. Neither allocates, throws or fails.
//
// The array forms compute y[i] = f(x[i]) for i < n with four-lane AVX2 when
// the processor has it and two-lane SSE2 otherwise. Correct rounding makes
// them give the bits of the scalar functions element for element. y may be
// x (each element is read before it is written); otherwise the two ranges
// must not overlap. n < 1 does nothing.
#pragma once

#include <qennrt/platform/QeExport.h>

namespace QeMathLA {

QENN_API double Tanh(double x) noexcept;
QENN_API double Cosh(double x) noexcept;
QENN_API double Log(double x) noexcept;

// y[i] = Tanh(x[i]).
QENN_API void TanhArray(const double* x, double* y, int n) noexcept;
// y[i] = Log(Cosh(x[i])): the logarithm of the rounded hyperbolic cosine.
QENN_API void LogCoshArray(const double* x, double* y, int n) noexcept;

// The pieces of the functions, for the tests that check each on its own.
namespace CorrectlyRoundedParts {

// The relative error bounds of the double-double evaluations.
QENN_API double TanhBound() noexcept;
QENN_API double CoshBound() noexcept;
QENN_API double LogBound() noexcept;

// The double-double evaluations alone: hi + lo within the bound of the
// exact value, |lo| at most half a unit in the last place of hi. Each
// answers false, and leaves hi and lo alone, for an argument outside the
// range the double-double evaluation serves (special values and the ends
// that are settled without it). Cosh's pair is cosh(x) / 2^scale.
QENN_API bool TanhFast(double x, double& hi, double& lo) noexcept;
QENN_API bool CoshFast(double x, double& hi, double& lo, int& scale) noexcept;
QENN_API bool LogFast(double x, double& hi, double& lo) noexcept;

// The quick tanh tried before the double-double one: its relative error
// bound, and its value hi + lo (|lo| at most half a unit in the last place
// of hi), false outside the range it serves.
QENN_API double TanhQuickBound() noexcept;
QENN_API bool TanhQuick(double x, double& hi, double& lo) noexcept;
// Whether the quick tanh's own rounding test decides x (false outside its
// range).
QENN_API bool TanhQuickDecides(double x) noexcept;

// The quick cosh and log tried before the double-double ones, the same way
// (hi + lo normalised; cosh's pair is cosh(x) / 2^scale).
QENN_API double CoshQuickBound() noexcept;
QENN_API bool CoshQuick(double x, double& hi, double& lo, int& scale) noexcept;
// Whether the quick cosh's own rounding test decides x (false outside its
// range).
QENN_API bool CoshQuickDecides(double x) noexcept;
// The quick log's pair is normalised here, with its own bound at x (the
// bound varies with the argument's reduction row); LogQuickDecides is its
// rounding test.
QENN_API bool LogQuick(double x, double& hi, double& lo, double& bound) noexcept;
QENN_API bool LogQuickDecides(double x) noexcept;

// The multi-word evaluations alone, on the same ranges (NaN outside them).
QENN_API double TanhExact(double x) noexcept;
QENN_API double CoshExact(double x) noexcept;
QENN_API double LogExact(double x) noexcept;

// log x for x within 2^-30 of 1, from the exact structure there: false
// when x is outside that range or the path leaves it undecided.
QENN_API bool LogNearOne(double x, double& result) noexcept;

// The rounding test: true when every value within bound |hi| of hi + lo
// (normalised, |hi| normal) rounds to hi.
QENN_API bool RoundingTestPasses(double hi, double lo, double bound) noexcept;

// "avx512", "avx2", "sse2" or "scalar": the form the array functions run
// here.
QENN_API const char* ArrayForm() noexcept;

// Runs one form of TanhArray (logCosh false) or LogCoshArray by its name,
// whichever the dispatch would choose; false, doing nothing, when this
// build or processor lacks it.
QENN_API bool RunArrayForm(const char* form, bool logCosh, const double* x, double* y,
                           int n) noexcept;

}  // namespace CorrectlyRoundedParts

}  // namespace QeMathLA
