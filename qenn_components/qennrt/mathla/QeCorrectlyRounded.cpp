// Correctly rounded tanh, cosh and log (see QeCorrectlyRounded.h).
//
// Shape of each function: the special values and the ends of the range are
// settled directly; the rest goes to a quick evaluation in plain doubles,
// then if need be a double-double one, each written once over a lane type
// (a double, or two, four or eight doubles in SIMD registers) with the same
// operations in the same order in every form (QeCorrectlyRoundedForms.inc);
// a rounding test accepts a result when no value within the stage's error
// bound rounds differently; the few arguments both reject go to a
// fixed-point evaluation with 256 fraction bits (then 512), whose own
// rounding test has never been seen to fail at 256 bits.
//
// Every product of two doubles that must be exact is formed from factors of
// at most 26 significant bits or by Dekker's splitting (no fused
// multiply-add), and this file is compiled without contraction.
#include <qennrt/mathla/QeCorrectlyRounded.h>
#include <qennrt/mathla/QeLanes.h>

// Passing SIMD registers between inlined helpers is never a call across
// the ABI: every helper taking one is always inlined.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>

namespace {

#include <qennrt/mathla/QeCorrectlyRoundedForms.inc>

// ---- fixed point ------------------------------------------------------------
//
// Fixed<W>: a two's-complement number of W 64-bit words, least significant
// first, with the binary point above word W-2: one integer word and W-1
// fraction words. "ulp" below is 2^(-64(W-1)).

__extension__ typedef unsigned __int128 U128;

template <int W>
struct Fixed {
  U64 w[W];
};

template <int W>
Fixed<W> Zero() {
  Fixed<W> r;
  for (int i = 0; i < W; ++i) r.w[i] = 0;
  return r;
}

template <int W>
Fixed<W> Integer(I64 v) {
  Fixed<W> r = Zero<W>();
  r.w[W - 1] = static_cast<U64>(v);
  return r;
}

template <int W>
bool IsNegative(const Fixed<W>& a) {
  return (a.w[W - 1] >> 63) != 0;
}

template <int W>
Fixed<W> Plus(const Fixed<W>& a, const Fixed<W>& b) {
  Fixed<W> r;
  U64 carry = 0;
  for (int i = 0; i < W; ++i) {
    const U128 s = static_cast<U128>(a.w[i]) + b.w[i] + carry;
    r.w[i] = static_cast<U64>(s);
    carry = static_cast<U64>(s >> 64);
  }
  return r;
}

template <int W>
Fixed<W> Negated(const Fixed<W>& a) {
  Fixed<W> r;
  U64 carry = 1;
  for (int i = 0; i < W; ++i) {
    const U128 s = static_cast<U128>(~a.w[i]) + carry;
    r.w[i] = static_cast<U64>(s);
    carry = static_cast<U64>(s >> 64);
  }
  return r;
}

template <int W>
Fixed<W> Minus(const Fixed<W>& a, const Fixed<W>& b) {
  return Plus(a, Negated(b));
}

template <int W>
Fixed<W> Magnitude(const Fixed<W>& a) {
  return IsNegative(a) ? Negated(a) : a;
}

// The product, truncated toward zero: error below 1 ulp.
template <int W>
Fixed<W> Times(const Fixed<W>& a, const Fixed<W>& b) {
  const bool negative = IsNegative(a) != IsNegative(b);
  const Fixed<W> x = Magnitude(a);
  const Fixed<W> y = Magnitude(b);
  U64 full[2 * W];
  for (int i = 0; i < 2 * W; ++i) full[i] = 0;
  for (int i = 0; i < W; ++i) {
    U64 carry = 0;
    for (int j = 0; j < W; ++j) {
      const U128 t = static_cast<U128>(x.w[i]) * y.w[j] + full[i + j] + carry;
      full[i + j] = static_cast<U64>(t);
      carry = static_cast<U64>(t >> 64);
    }
    full[i + W] = carry;
  }
  Fixed<W> r;
  for (int i = 0; i < W; ++i) r.w[i] = full[i + W - 1];
  return negative ? Negated(r) : r;
}

// The product with a small non-negative integer, exact while it fits.
template <int W>
Fixed<W> TimesSmall(const Fixed<W>& a, U64 k) {
  const bool negative = IsNegative(a);
  const Fixed<W> x = Magnitude(a);
  Fixed<W> r;
  U64 carry = 0;
  for (int i = 0; i < W; ++i) {
    const U128 t = static_cast<U128>(x.w[i]) * k + carry;
    r.w[i] = static_cast<U64>(t);
    carry = static_cast<U64>(t >> 64);
  }
  return negative ? Negated(r) : r;
}

// The quotient by a positive integer, truncated toward zero: below 1 ulp.
template <int W>
Fixed<W> OverSmall(const Fixed<W>& a, U64 d) {
  const bool negative = IsNegative(a);
  const Fixed<W> x = Magnitude(a);
  Fixed<W> r;
  U64 rem = 0;
  for (int i = W - 1; i >= 0; --i) {
    const U128 cur = (static_cast<U128>(rem) << 64) | x.w[i];
    r.w[i] = static_cast<U64>(cur / d);
    rem = static_cast<U64>(cur % d);
  }
  return negative ? Negated(r) : r;
}

// a 2^-s (s >= 0) truncated toward zero (below 1 ulp), or a 2^s exactly
// while it fits, for s < 0.
template <int W>
Fixed<W> Shifted(const Fixed<W>& a, int s) {
  const bool negative = IsNegative(a);
  const Fixed<W> x = Magnitude(a);
  Fixed<W> r = Zero<W>();
  if (s >= 0) {
    const int words = s / 64, bits = s % 64;
    for (int i = 0; i + words < W; ++i) {
      U64 v = x.w[i + words] >> bits;
      if (bits != 0 && i + words + 1 < W) v |= x.w[i + words + 1] << (64 - bits);
      r.w[i] = v;
    }
  } else {
    const int words = -s / 64, bits = -s % 64;
    for (int i = W - 1; i - words >= 0; --i) {
      U64 v = x.w[i - words] << bits;
      if (bits != 0 && i - words - 1 >= 0) v |= x.w[i - words - 1] >> (64 - bits);
      r.w[i] = v;
    }
  }
  return negative ? Negated(r) : r;
}

// A double of magnitude below 2^62, exactly when its last bit is at least
// one ulp (truncated toward zero below that).
template <int W>
Fixed<W> FromDouble(double d) {
  const U64 bits = std::bit_cast<U64>(d);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  if (biased == 0) return Zero<W>();
  const U64 mant = (bits & 0x000fffffffffffffu) | (U64{1} << 52);
  // d = mant 2^(biased - 1075); as a W-word integer, mant 2^(that + 64(W-1)).
  const int shift = biased - 1075 + 64 * (W - 1);
  Fixed<W> r = Zero<W>();
  r.w[0] = mant;
  r = Shifted(r, -shift);
  return (bits >> 63) != 0 ? Negated(r) : r;
}

// An approximation within 2^-60 relative, for integer parts and start values.
template <int W>
double ToDouble(const Fixed<W>& a) {
  const bool negative = IsNegative(a);
  const Fixed<W> x = Magnitude(a);
  double v = 0.0;
  double scale = 1.0;
  for (int i = W - 1; i >= 0 && i >= W - 3; --i) {
    v += static_cast<double>(x.w[i]) * scale;
    scale *= 0x1p-64;
  }
  return negative ? -v : v;
}

template <int W>
int TopBit(const Fixed<W>& a) {
  for (int i = W - 1; i >= 0; --i)
    if (a.w[i] != 0) return 64 * i + 63 - __builtin_clzll(a.w[i]);
  return -1;
}

// The 64 bits of a from bit s up.
template <int W>
U64 BitsFrom(const Fixed<W>& a, int s) {
  const int word = s / 64, bit = s % 64;
  U64 v = a.w[word] >> bit;
  if (bit != 0 && word + 1 < W) v |= a.w[word + 1] << (64 - bit);
  return v;
}

// a (non-negative) rounded to 53 significant bits, half away from zero:
// the 53-bit significand and the position of its leading bit.
template <int W>
bool RoundHalfUp(const Fixed<W>& a, U64& significand, int& top) {
  top = TopBit(a);
  if (top < 64) return false;
  significand = BitsFrom(a, top - 52) & ((U64{1} << 53) - 1);
  const U64 roundBit = BitsFrom(a, top - 53) & 1;
  significand += roundBit;
  if (significand == (U64{1} << 53)) {
    significand >>= 1;
    ++top;
  }
  return true;
}

// The double nearest to v 2^e, v >= 0 within err ulps of the exact value
// (itself never a midpoint between doubles: tanh, cosh and log of a double
// are transcendental wherever they get here). Decided when v - err and
// v + err round alike: rounding is monotone, so everything between them, the
// exact value included, rounds alike too; rounding the ends half up errs
// only toward "undecided" at an end that is itself a midpoint.
template <int W>
double RoundToDouble(const Fixed<W>& v, int e, U64 err, bool& decided) {
  Fixed<W> e2 = Zero<W>();
  e2.w[0] = err;
  const Fixed<W> low = Minus(v, e2);
  const Fixed<W> high = Plus(v, e2);
  U64 sLow = 0, sHigh = 0;
  int tLow = 0, tHigh = 0;
  decided = !IsNegative(low) && RoundHalfUp(low, sLow, tLow) && RoundHalfUp(high, sHigh, tHigh) &&
            sLow == sHigh && tLow == tHigh;
  U64 s = 0;
  int t = 0;
  if (!RoundHalfUp(v, s, t)) return 0.0;
  // The leading bit is worth 2^(t - 64(W-1) + e).
  const int exponent = t - 64 * (W - 1) + e;
  if (exponent > 1023) return std::numeric_limits<double>::infinity();
  if (exponent < -1022) {
    decided = false;
    return 0.0;
  }
  const U64 bits = (static_cast<U64>(exponent + 1023) << 52) | (s & 0x000fffffffffffffu);
  return std::bit_cast<double>(bits);
}

template <int W>
Fixed<W> Ln2() {
  Fixed<W> r = Zero<W>();
  for (int i = 0; i < W - 1; ++i) r.w[W - 2 - i] = kLn2Words[i];
  return r;
}

// e^x = 2^k A for |x| < 800, A in [0.70, 1.42]. x = k ln2 + r, |r| < 0.35;
// A = (e^(r/4096))^(2^12) with the Taylor series of e^(r/4096) summed until
// its terms vanish. Error of A: r carries |k| + 1 ulps (ln2 truncated) and
// r/4096 one more; the series below 2 ulps a term over at most 45 terms;
// twelve squarings double the error of a value below 1.42^(2^-i) and add an
// ulp each. Below (1 + 90 + 1) 2^12 1.42 + 1200 1.42 + 2^13 < 2^20 ulps;
// the callers allow 2^22.

template <int W>
Fixed<W> Exp(const Fixed<W>& x, int& k) {
  const double approx = ToDouble(x) * 1.4426950408889634;
  // The nearest integer, through the 1.5 * 2^52 shifter.
  const double rounded = (approx + kShifter) - kShifter;
  k = static_cast<int>(rounded);
  const Fixed<W> kLn2 = TimesSmall(Ln2<W>(), static_cast<U64>(k < 0 ? -k : k));
  const Fixed<W> r = k < 0 ? Plus(x, kLn2) : Minus(x, kLn2);
  const Fixed<W> s = Shifted(r, 12);
  Fixed<W> sum = Plus(Integer<W>(1), s);
  Fixed<W> term = s;
  for (U64 n = 2; n < 200; ++n) {
    term = OverSmall(Times(term, s), n);
    if (TopBit(Magnitude(term)) < 0) break;
    sum = Plus(sum, term);
  }
  for (int i = 0; i < 12; ++i) sum = Times(sum, sum);
  return sum;
}

// 1 / d for d in [1, 2]: Newton from a double, each step squaring the
// error; six steps take 2^-50 below the 1-ulp floor for any W <= 9, where
// the error stays within 4 ulps.
template <int W>
Fixed<W> Reciprocal(const Fixed<W>& d) {
  Fixed<W> y = FromDouble<W>(1.0 / ToDouble(d));
  const Fixed<W> two = Integer<W>(2);
  for (int i = 0; i < 6; ++i) y = Times(y, Minus(two, Times(d, y)));
  return y;
}

// tanh(a), 2^-28 <= a < 19.1: (1 - D) / (1 + D) with D = e^(-2a) = 2^k A,
// k in [-56, 0]. D within 2^22 + 1 ulps, so numerator and denominator too;
// the reciprocal of 1 + D in [1, 2] within 2^22 + 5 relative ulps, the
// quotient, below 1, within 2^24 ulps.
template <int W>
double TanhFixed(double a, bool& decided) {
  int k = 0;
  const Fixed<W> A = Exp(FromDouble<W>(-(a + a)), k);
  const Fixed<W> D = Shifted(A, -k);
  const Fixed<W> one = Integer<W>(1);
  const Fixed<W> q = Times(Minus(one, D), Reciprocal(Plus(one, D)));
  return RoundToDouble(q, 0, U64{1} << 26, decided);
}

// cosh(a), 2^-27 <= a < 710.5: 2^(k-1) (A + 2^(k'-k) B) with e^a = 2^k A,
// e^-a = 2^k' B. The sum in [0.7, 2.9] within 2^23 + 2 ulps.
template <int W>
double CoshFixed(double a, bool& decided) {
  int k = 0, k2 = 0;
  const Fixed<W> A = Exp(FromDouble<W>(a), k);
  const Fixed<W> B = Exp(FromDouble<W>(-a), k2);
  const int shift = k - k2;
  const Fixed<W> s = shift < 64 * W ? Plus(A, Shifted(B, shift)) : A;
  return RoundToDouble(s, k - 1, U64{1} << 26, decided);
}

// log(x), x = 2^e m positive and normal, from a start y0 within 2^-68 |log x|:
// Newton steps y <- y + x e^-y - 1. With d = log x - y the step leaves
// e^d - 1 - d, below 0.51 d^2 for |d| < 2^-6, plus the arithmetic: e^-y
// within 2^22 ulps relative, times m (exact) and 2^(e+k') near 1, then
// truncations: below 2^24 ulps. Four steps from 2^-68 |log x| <= 2^-58.4 pass
// 2^-900, so the floor of 2^24 ulps is reached for W <= 9; the bound kept is
// the tracked one.
template <int W>
double LogFixed(double x, int e0, double y0hi, double y0lo, bool& decided) {
  const U64 bits = std::bit_cast<U64>(x);
  const int e = static_cast<int>((bits >> 52) & 0x7ff) - 1023 + e0;
  const double m = std::bit_cast<double>((bits & 0x000fffffffffffffu) | 0x3ff0000000000000u);
  const Fixed<W> M = FromDouble<W>(m);
  Fixed<W> y = Plus(FromDouble<W>(y0hi), FromDouble<W>(y0lo));
  const double ulp = W == 5 ? 0x1p-256 : 0x1p-512;
  const double ay = y0hi < 0 ? -y0hi : y0hi;
  double d = ay * 0x1p-67 + 2 * ulp;
  for (int step = 0; step < 4; ++step) {
    int k = 0;
    const Fixed<W> A = Exp(Negated(y), k);
    const Fixed<W> P = Shifted(Times(M, A), -(e + k));
    y = Plus(y, Minus(P, Integer<W>(1)));
    d = 0.51 * d * d + 0x1p25 * ulp;
  }
  const double errUlps = d / ulp + 1.0;
  const U64 err = errUlps < 0x1p62 ? static_cast<U64>(errUlps) : (U64{1} << 62);
  const bool negative = IsNegative(y);
  const double r = RoundToDouble(Magnitude(y), 0, err, decided);
  return negative ? -r : r;
}

// The exact evaluations: 256 fraction bits, then 512 should the first not
// decide, and the 512-bit answer is taken in any case. The values here are
// transcendental, so never exactly a midpoint between doubles; the 256-bit
// test fails only for a value within about 2^-200 of one (relative), and
// the 512-bit test within about 2^-450, while the searches of whole binades
// for the exponential and the logarithm found no double argument closer
// than about 2^-(53+70). No argument has been seen to need the 512 bits.
double TanhSlow(double a) {
  bool decided = false;
  const double r = TanhFixed<5>(a, decided);
  return decided ? r : TanhFixed<9>(a, decided);
}

double CoshSlow(double a) {
  bool decided = false;
  const double r = CoshFixed<5>(a, decided);
  return decided ? r : CoshFixed<9>(a, decided);
}

double LogSlow(double x, int e0, double hi, double lo) {
  bool decided = false;
  const double r = LogFixed<5>(x, e0, hi, lo, decided);
  return decided ? r : LogFixed<9>(x, e0, hi, lo, decided);
}

// ---- the scalar functions ---------------------------------------------------

double CopySign(double magnitude, double sign) {
  const U64 s = std::bit_cast<U64>(sign) & 0x8000000000000000u;
  return std::bit_cast<double>(std::bit_cast<U64>(magnitude) | s);
}

// The arguments the quick tanh leaves (a = |x| in its range), out of line
// so that the quick path needs no stack frame.
__attribute__((noinline)) double TanhRest(double x, double a) {
  const DD<double> v = TanhCore(a);
  return CopySign(Rounds(v, kTanhBoundValue) ? v.hi : TanhSlow(a), x);
}

// log x for x within 2^-30 of 1, where log x can lie closer to a midpoint
// between doubles than the double-double stage can tell, decided from the
// structure there. u = x - 1 is exact (Sterbenz), a multiple of 2^-53 below
// 2^-30: at most 23 significant bits, so q = u^2/2 is an exact double, and
// h + l = u - q exactly (a fast two-sum, |u| > |q|). log x = h + l + B with
// B = u^3/3 - u^4/4 + ..., of the sign of u (and of h) and below 2^-61.5
// |u|, less than 2^-8.4 of the gap above |h| (|h| >= 2^-53, so that gap is
// at least 2^-105). In magnitudes, |log x| = H + L + B' with B' > 0, and L
// lies within half the gap on its side of H, as h is u - q rounded to
// nearest: so |log x| lies above the midpoint below H and below the one
// above up(H), the next double, and rounds to up(H) when L + B' passes g,
// half the gap above H, and to H otherwise. L - g is exact: L, g, u and q
// are multiples of 2^-107, and the difference, at most 2^-82, needs at most
// 25 bits. b, B to the u^5 term, is within 2^-51 |B| of B (the truncation below
// |u|^3/2 of it, the rounded constants and six roundings), so the sign of
// (L - g) + B' is decided unless |L - g| lies within 2^-48 of |b|, where
// false sends the argument on (log x is then within 2^-108 |log x| of the
// midpoint). No tie occurs: log x is not a double's midpoint for x != 1.
bool LogNearOne(double x, double& result) {
  const double u = x - 1.0;
  if (u == 0.0) {
    result = 0.0;
    return true;
  }
  const double q = (u * u) * 0.5;
  const DD<double> d = FastTwoSum(u, -q);
  const double b = ((u * u) * u) * (1.0 / 3.0 + u * (-0.25 + u * 0.2));
  const bool negative = d.hi < 0.0;
  const double big = Abs(d.hi);
  const double up = std::bit_cast<double>(std::bit_cast<U64>(big) + 1);
  const double w = (negative ? -d.lo : d.lo) - (up - big) * 0.5;
  const double magnitude = Abs(b);
  bool above = w >= 0.0;
  if (!above) {
    if (-w < magnitude * (1.0 - 0x1p-48))
      above = true;
    else if (!(-w > magnitude * (1.0 + 0x1p-48)))
      return false;
  }
  const double m = above ? up : big;
  result = negative ? -m : m;
  return true;
}

// The arguments the quick log leaves (x normal, e0 added to its exponent).
__attribute__((noinline)) double LogRest(double x, I64 e0) {
  double nearOne = 0.0;
  if (e0 == 0 && Abs(x - 1.0) <= 0x1p-30 && LogNearOne(x, nearOne)) return nearOne;
  const DD<double> v = LogCore(x, static_cast<double>(e0));
  return Rounds(v, kLogBoundValue) ? v.hi : LogSlow(x, static_cast<int>(e0), v.hi, v.lo);
}

double ScaleByPow2(double v, I64 k) {
  // k is cosh's k - 1, -1 <= k <= 1024 from 2^-27 on, and v in [0.99, 2.6)
  // (below 1.03 when k = 1024, from a >= 710.47): v 2^(k-1) is a normal
  // double, exact, and only the doubling can overflow, then to +inf as the
  // rounded value does.
  return v * Pow2<double>(k - 1) * 2.0;
}

// The arguments the quick cosh leaves (a = |x| in its range).
__attribute__((noinline)) double CoshRest(double a) {
  const CoshParts<double> c = CoshCore(a);
  if (Rounds(c.s, kCoshBoundValue)) return ScaleByPow2(c.s.hi, c.kMinus1);
  return CoshSlow(a);
}

// A subnormal x becomes normal as x 2^64 (exactly), with -64 to add to its
// exponent.
void MakeNormal(double& x, I64& e0) {
  e0 = 0;
  if (x < 0x1p-1022) {
    x *= 0x1p64;
    e0 = -64;
  }
}

// True when lowBits <= bits < highBits, for the bits of a non-negative
// double (or of a negative one, which is always outside): one unsigned
// comparison.
bool BitsWithin(U64 bits, U64 lowBits, U64 highBits) {
  return bits - lowBits < highBits - lowBits;
}

U64 BitsOf(double v) {
  return std::bit_cast<U64>(v);
}

// Tanh outside its quick range, out of line.
__attribute__((noinline)) double TanhOutside(double x, double a) {
  if (a < kTanhTiny) return x;
  return a != a ? x + x : CopySign(1.0, x);
}

// Cosh and Log outside their quick ranges, out of line.
__attribute__((noinline)) double CoshOutside(double x, double a) {
  if (!(a < kCoshHuge)) return a != a ? x + x : std::numeric_limits<double>::infinity();
  if (a >= kCoshQuickTo) return CoshRest(a);
  return 1.0;  // |x| < 2^-27
}

// Log's range for the quick log with kExponentTable: -128 <= e < 128, x
// from 0x1.664p-129 to below 0x1.664p+127.
bool InLogTableRange(double x) {
  constexpr U64 kSpan = U64{128} << 52;
  return BitsWithin(BitsOf(x), kLogQuickOffset - kSpan, kLogQuickOffset + kSpan);
}

// The quick pair Log's evaluation gives for x, positive and finite.
LogQuickParts<double> LogQuickAsLogDoes(double x) {
  if (InLogTableRange(x)) return LogQuick<double, true>(x, I64{0});
  I64 e0 = 0;
  MakeNormal(x, e0);
  return LogQuick(x, e0);
}

// x outside Log's table range: not a positive normal finite double, or
// below 0x1.664p-129 or from 0x1.664p+127.
__attribute__((noinline)) double LogOutside(double x) {
  if (!(x > 0.0)) {
    if (x != x) return x + x;
    if (x == 0.0) return -std::numeric_limits<double>::infinity();
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (x == std::numeric_limits<double>::infinity()) return x;
  I64 e0 = 0;
  MakeNormal(x, e0);
  double rounded = 0.0;
  if (LogQuickRounds(LogQuick(x, e0), rounded)) return rounded;
  return LogRest(x, e0);
}

}  // namespace

namespace QeMathLA {

double Tanh(double x) noexcept {
  const double a = Abs(x);
  if (!BitsWithin(BitsOf(a), BitsOf(kTanhTiny), BitsOf(kTanhOne))) return TanhOutside(x, a);
  double rounded = 0.0;
  if (RoundsLoose(TanhQuick(a), kTanhQuickBoundValue, rounded)) return CopySign(rounded, x);
  return TanhRest(x, a);
}

double Cosh(double x) noexcept {
  // The range test on the bits of x shifted past its sign, off the chain
  // that computes the value from a.
  const double a = __builtin_fabs(x);
  if (!BitsWithin(BitsOf(x) << 1, BitsOf(kCoshOne) << 1, BitsOf(kCoshQuickTo) << 1))
    return CoshOutside(x, a);
  const CoshSum<double> quick = CoshQuickSum(a);
  double rounded = 0.0;
  // k - 1 <= 1020 below 708: the scaling is exact and cannot overflow.
  if (CoshRounds(quick, rounded)) return rounded * Pow2<double>(quick.kMinus1);
  return CoshRest(a);
}

double Log(double x) noexcept {
  // log 1 = +0 comes out of the quick path.
  if (!InLogTableRange(x)) return LogOutside(x);
  double rounded = 0.0;
  if (LogQuickRounds(LogQuick<double, true>(x, I64{0}), rounded)) return rounded;
  return LogRest(x, 0);
}

}  // namespace QeMathLA

// ---- the array forms --------------------------------------------------------

namespace {

[[maybe_unused]] void TanhScalar(const double* x, double* y, int n) {
  for (int i = 0; i < n; ++i) y[i] = QeMathLA::Tanh(x[i]);
}

[[maybe_unused]] void LogCoshScalar(const double* x, double* y, int n) {
  for (int i = 0; i < n; ++i) y[i] = QeMathLA::Log(QeMathLA::Cosh(x[i]));
}

#if defined(__x86_64__) && !defined(QENN_SCALAR_TRANSFER_FUNCTIONS)
#define QENN_SIMD_TRANSFER_FUNCTIONS 1

}  // namespace

// The AVX-512 forms, in QeCorrectlyRoundedAvx512.cpp: the same kernels over
// eight-double registers, compiled for AVX-512 as a whole file.
namespace QeMathLA::CorrectlyRoundedAvx512 {
void TanhAvx512(const double* x, double* y, int n) noexcept;
void LogCoshAvx512(const double* x, double* y, int n) noexcept;
}  // namespace QeMathLA::CorrectlyRoundedAvx512

namespace {

void TanhSse2(const double* x, double* y, int n) {
  OverArray<D2, TanhKernel>(x, y, n);
}

void LogCoshSse2(const double* x, double* y, int n) {
  OverArray<D2, LogCoshKernel>(x, y, n);
}

__attribute__((target("avx2"))) void TanhAvx2(const double* x, double* y, int n) {
  OverArray<D4, TanhKernel>(x, y, n);
}

__attribute__((target("avx2"))) void LogCoshAvx2(const double* x, double* y, int n) {
  OverArray<D4, LogCoshKernel>(x, y, n);
}

// True when the processor and the system support AVX-512 F and DQ.
bool HasAvx512() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512dq") != 0;
  }();
  return has;
}

using QeMathLA::CorrectlyRoundedAvx512::LogCoshAvx512;
using QeMathLA::CorrectlyRoundedAvx512::TanhAvx512;

using QeMathLA::lanes::HasAvx2;

#endif

using ArrayFunction = void (*)(const double*, double*, int);

struct Forms {
  const char* name;
  ArrayFunction tanh;
  ArrayFunction logCosh;
};

// The form the array functions run: chosen once, from the processor, unless
// the build switched the SIMD forms off.
const Forms& Chosen() {
  static const Forms forms = []() -> Forms {
#if defined(QENN_SIMD_TRANSFER_FUNCTIONS)
    if (HasAvx512()) return {"avx512", TanhAvx512, LogCoshAvx512};
    if (HasAvx2()) return {"avx2", TanhAvx2, LogCoshAvx2};
    return {"sse2", TanhSse2, LogCoshSse2};
#else
    return {"scalar", TanhScalar, LogCoshScalar};
#endif
  }();
  return forms;
}

}  // namespace

namespace QeMathLA {

void TanhArray(const double* x, double* y, int n) noexcept {
  if (n > 0) Chosen().tanh(x, y, n);
}

void LogCoshArray(const double* x, double* y, int n) noexcept {
  if (n > 0) Chosen().logCosh(x, y, n);
}

namespace CorrectlyRoundedParts {

double TanhBound() noexcept {
  return kTanhBoundValue;
}

double CoshBound() noexcept {
  return kCoshBoundValue;
}

double LogBound() noexcept {
  return kLogBoundValue;
}

double TanhQuickBound() noexcept {
  return kTanhQuickBoundValue;
}

bool TanhQuick(double x, double& hi, double& lo) noexcept {
  const double a = Abs(x);
  if (!(a >= kTanhTiny && a < kTanhOne)) return false;
  const DD<double> quick = ::TanhQuick(a);
  const DD<double> v = FastTwoSum(quick.hi, quick.lo);
  hi = CopySign(v.hi, x);
  lo = x < 0 ? -v.lo : v.lo;
  return true;
}

bool TanhQuickDecides(double x) noexcept {
  const double a = Abs(x);
  double rounded = 0.0;
  return a >= kTanhTiny && a < kTanhOne &&
         RoundsLoose(::TanhQuick(a), kTanhQuickBoundValue, rounded);
}

double CoshQuickBound() noexcept {
  return kCoshQuickPairBoundValue;  // the bound of the normalised pair
}

bool CoshQuick(double x, double& hi, double& lo, int& scale) noexcept {
  const double a = Abs(x);
  if (!(a >= kCoshOne && a < kCoshQuickTo)) return false;
  const CoshParts<double> c = ::CoshQuick(a);
  hi = c.s.hi;
  lo = c.s.lo;
  scale = static_cast<int>(c.kMinus1);
  return true;
}

bool CoshQuickDecides(double x) noexcept {
  const double a = Abs(x);
  double rounded = 0.0;
  return a >= kCoshOne && a < kCoshQuickTo && CoshRounds(CoshQuickSum(a), rounded);
}

bool LogQuick(double x, double& hi, double& lo, double& bound) noexcept {
  if (!(x > 0.0 && x < std::numeric_limits<double>::infinity()) || x == 1.0) return false;
  const LogQuickParts<double> q = LogQuickAsLogDoes(x);
  const DD<double> v = FastTwoSum(q.v.hi, q.v.lo);
  hi = v.hi;
  lo = v.lo;
  // The error is below width |q.v.hi|; as a part of |log x| >= |hi| (1 -
  // 2^-52), with a little room for that.
  bound = q.width * (Abs(q.v.hi) / Abs(hi)) * (1.0 + 0x1p-40);
  return true;
}

bool LogQuickDecides(double x) noexcept {
  if (!(x > 0.0 && x < std::numeric_limits<double>::infinity())) return false;
  double rounded = 0.0;
  return LogQuickRounds(LogQuickAsLogDoes(x), rounded);
}

bool TanhFast(double x, double& hi, double& lo) noexcept {
  const double a = Abs(x);
  if (!(a >= kTanhTiny && a < kTanhOne)) return false;
  const DD<double> v = TanhCore(a);
  hi = CopySign(v.hi, x);
  lo = x < 0 ? -v.lo : v.lo;
  return true;
}

bool CoshFast(double x, double& hi, double& lo, int& scale) noexcept {
  const double a = Abs(x);
  if (!(a >= kCoshOne && a < kCoshHuge)) return false;
  const CoshParts<double> c = CoshCore(a);
  hi = c.s.hi;
  lo = c.s.lo;
  scale = static_cast<int>(c.kMinus1);
  return true;
}

bool LogFast(double x, double& hi, double& lo) noexcept {
  if (!(x > 0.0 && x < std::numeric_limits<double>::infinity()) || x == 1.0) return false;
  I64 e0 = 0;
  MakeNormal(x, e0);
  const DD<double> v = LogCore(x, static_cast<double>(e0));
  hi = v.hi;
  lo = v.lo;
  return true;
}

double TanhExact(double x) noexcept {
  const double a = Abs(x);
  if (!(a >= kTanhTiny && a < kTanhOne)) return std::numeric_limits<double>::quiet_NaN();
  return CopySign(TanhSlow(a), x);
}

double CoshExact(double x) noexcept {
  const double a = Abs(x);
  if (!(a >= kCoshOne && a < kCoshHuge)) return std::numeric_limits<double>::quiet_NaN();
  return CoshSlow(a);
}

bool LogNearOne(double x, double& result) noexcept {
  if (!(Abs(x - 1.0) <= 0x1p-30)) return false;
  return ::LogNearOne(x, result);
}

double LogExact(double x) noexcept {
  double hi = 0.0, lo = 0.0;
  if (!LogFast(x, hi, lo)) return std::numeric_limits<double>::quiet_NaN();
  I64 e0 = 0;
  MakeNormal(x, e0);
  return LogSlow(x, static_cast<int>(e0), hi, lo);
}

bool RoundingTestPasses(double hi, double lo, double bound) noexcept {
  return Rounds(DD<double>{hi, lo}, bound);
}

const char* ArrayForm() noexcept {
  return Chosen().name;
}

bool RunArrayForm(const char* form, bool logCosh, const double* x, double* y, int n) noexcept {
  const std::string_view name(form);
  ArrayFunction f = nullptr;
  if (name == "scalar") f = logCosh ? LogCoshScalar : TanhScalar;
#if defined(QENN_SIMD_TRANSFER_FUNCTIONS)
  if (name == "sse2") f = logCosh ? LogCoshSse2 : TanhSse2;
  if (name == "avx2" && HasAvx2()) f = logCosh ? LogCoshAvx2 : TanhAvx2;
  if (name == "avx512" && HasAvx512()) f = logCosh ? LogCoshAvx512 : TanhAvx512;
#endif
  if (f == nullptr) return false;
  if (n > 0) f(x, y, n);
  return true;
}

}  // namespace CorrectlyRoundedParts

}  // namespace QeMathLA
