// Correctly rounded tanh, cosh and log (see QeCorrectlyRounded.h).
//
// Shape of each function: the special values and the ends of the range are
// settled directly; the rest goes to a double-double evaluation written once
// over a lane type (a double, or two or four doubles in SIMD registers) with
// the same operations in the same order in every form; a rounding test
// accepts its leading double when no value within the error bound rounds
// differently; the few arguments it rejects go to a fixed-point evaluation
// with 256 fraction bits (then 512), whose own rounding test has never been
// seen to fail at 256 bits.
//
// Every product of two doubles that must be exact uses Dekker's splitting
// (no fused multiply-add), and this file is compiled without contraction.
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

#include <qennrt/mathla/QeCorrectlyRoundedTables.inc>

#define QE_LANES inline __attribute__((always_inline))

using I64 = std::int64_t;
using U64 = std::uint64_t;

// ---- lanes ------------------------------------------------------------------

typedef double D2 __attribute__((vector_size(16)));
typedef long long L2 __attribute__((vector_size(16)));
typedef double D4 __attribute__((vector_size(32)));
typedef long long L4 __attribute__((vector_size(32)));

// The few operations the evaluations need beyond + - * /, for one double
// (I the integer of its bits, M a truth value) and for a SIMD register of
// kN doubles (I and M a register of 64-bit integers, M all ones for true).
template <class V>
struct Lane;

template <>
struct Lane<double> {
  using I = I64;
  using M = bool;
  static QE_LANES I Bits(double v) { return std::bit_cast<I64>(v); }
  static QE_LANES double FromBits(I i) { return std::bit_cast<double>(i); }
  static QE_LANES double Splat(double v) { return v; }
  static QE_LANES I SplatI(I64 v) { return v; }
  static QE_LANES M And(const M& a, const M& b) { return a && b; }
  static QE_LANES double Select(M m, double a, double b) { return m ? a : b; }
  static QE_LANES I SelectI(const M& m, const I& a, const I& b) { return m ? a : b; }
  static QE_LANES double Load(const double* table, I index) { return table[index]; }
  static QE_LANES bool Get(M m, int) { return m; }
};

template <class V, class IV, int N>
struct VectorLane {
  using I = IV;
  using M = IV;
  static constexpr int kN = N;
  static QE_LANES I Bits(const V& v) { return (I)v; }
  static QE_LANES V FromBits(const I& i) { return (V)i; }
  static QE_LANES V Splat(double v) { return V{} + v; }
  static QE_LANES I SplatI(I64 v) { return I{} + v; }
  static QE_LANES M And(const M& a, const M& b) { return a & b; }
  static QE_LANES V Select(const M& m, const V& a, const V& b) { return m ? a : b; }
  static QE_LANES I SelectI(const M& m, const I& a, const I& b) { return m ? a : b; }
  static QE_LANES V Load(const double* table, const I& index) {
    V r{};
    for (int i = 0; i < N; ++i) r[i] = table[index[i]];
    return r;
  }
  static QE_LANES bool Get(const M& m, int i) { return m[i] != 0; }
};

template <>
struct Lane<D2> : VectorLane<D2, L2, 2> {};
template <>
struct Lane<D4> : VectorLane<D4, L4, 4> {};

// ---- double-double arithmetic -----------------------------------------------

// hi + lo, the pair normalised: hi is hi + lo rounded, so |lo| is at most
// half a unit in the last place of hi.
template <class V>
struct DD {
  V hi, lo;
};

// Knuth: s + e == a + b exactly.
template <class V>
QE_LANES DD<V> TwoSum(const V& a, const V& b) {
  const V s = a + b;
  const V bb = s - a;
  const V e = (a - (s - bb)) + (b - bb);
  return {s, e};
}

// Dekker: s + e == a + b exactly when |a| >= |b| (or a == 0).
template <class V>
QE_LANES DD<V> FastTwoSum(const V& a, const V& b) {
  const V s = a + b;
  const V e = b - (s - a);
  return {s, e};
}

// Veltkamp: a == hi + lo with each half at most 26 significant bits.
template <class V>
QE_LANES DD<V> Split(const V& a) {
  const V c = a * 134217729.0;  // 2^27 + 1
  const V hi = c - (c - a);
  return {hi, a - hi};
}

// Dekker: p + e == a * b exactly (no overflow, no underflow here).
template <class V>
QE_LANES DD<V> TwoProd(const V& a, const V& b) {
  const V p = a * b;
  const DD<V> x = Split(a);
  const DD<V> y = Split(b);
  const V e = ((x.hi * y.hi - p) + x.hi * y.lo + x.lo * y.hi) + x.lo * y.lo;
  return {p, e};
}

// Relative error below 2^-104 (the dropped lo * lo and three roundings).
template <class V>
QE_LANES DD<V> Mul(const DD<V>& a, const DD<V>& b) {
  const DD<V> p = TwoProd(a.hi, b.hi);
  const V t = p.lo + (a.hi * b.lo + a.lo * b.hi);
  return FastTwoSum(p.hi, t);
}

// Error below 2^-104 (|a| + |b|) plus 2^-53 |a.lo + b.lo|.
template <class V>
QE_LANES DD<V> Add(const DD<V>& a, const DD<V>& b) {
  const DD<V> s = TwoSum(a.hi, b.hi);
  const V t = s.lo + (a.lo + b.lo);
  return FastTwoSum(s.hi, t);
}

// One division: y = 1/b.hi, q1 = a.hi y, the remainder a - q1 b formed
// with q1 b.hi split exactly, q2 = remainder y. q1 is within 2^-51.9 of
// a/b, so the remainder is below 2^-51.8 |a| and q2, off by 2^-51.9 of
// itself, adds 2^-103.7 |a/b|; with the dropped q1 b.lo rounding and b.lo's
// own weight, relative error below 2^-102.5.
template <class V>
QE_LANES DD<V> Div(const DD<V>& a, const DD<V>& b) {
  const V y = 1.0 / b.hi;
  const V q1 = a.hi * y;
  const DD<V> p = TwoProd(q1, b.hi);
  const V r = (((a.hi - p.hi) - p.lo) + a.lo) - q1 * b.lo;
  const V q2 = r * y;
  return FastTwoSum(q1, q2);
}

template <class V>
QE_LANES V Abs(const V& v) {
  using L = Lane<V>;
  return L::FromBits(L::Bits(v) & L::SplatI(0x7fffffffffffffff));
}

// 2^k for -1022 <= k <= 1023.
template <class V>
QE_LANES V Pow2(const typename Lane<V>::I& k) {
  using L = Lane<V>;
  return L::FromBits((k + 1023) << 52);
}

// ---- the rounding test ------------------------------------------------------
//
// v = hi + lo approximates f with |v - f| <= bound |f|, where 2^-80 <= bound
// <= 2^-50 and |hi| is a normal double of at least 2^-900. With e = hi c,
// c = bound (1 + 2^-20), the test asks that hi + (lo + e) and hi + (lo - e)
// both round back to hi. Sound: when both do, the two inner sums are at
// most a unit in the last place of hi, 2^-52 |hi|, so |lo| < 2^-49.6 |hi|
// and |f| < |hi| (1 + 2^-48.9); e rounds with at most 2^-53 of itself and
// each inner sum with at most 2^-105 |hi|, which the factor 1 + 2^-20
// covers for every bound from 2^-84.9 up. So the computed lo + e and lo - e
// lie at or beyond lo + bound |f| and lo - bound |f| (on the sides the sign
// of hi gives), f lies between hi plus either, and rounding to nearest is
// monotone: f rounds to hi too. A power of two hi, whose gap below is half
// the gap above, needs no case of its own, and lo need not be normalised.
template <class V>
QE_LANES typename Lane<V>::M Rounds(const DD<V>& v, double bound) {
  using L = Lane<V>;
  const V e = v.hi * (bound * (1.0 + 0x1p-20));
  const V up = v.hi + (v.lo + e);
  const V down = v.hi + (v.lo - e);
  return L::And(up == v.hi, down == v.hi);
}

// The same test with one comparison, for a pair with |lo| <= 2^-40 |hi|
// (a fast two-sum of a larger and a smaller term leaves |lo| <= 2^-53 |hi|)
// and 2^-72 <= bound <= 2^-50: it asks that hi + (lo + e) and hi + (lo - e)
// round alike, e = hi bound (1 + 2^-20), and gives that double. Sound: e,
// from two roundings, is at least |hi| bound (1 + 2^-20) (1 - 2^-52); each
// inner sum, at most 2^-39.9 |hi|, rounds with at most 2^-92.9 |hi|; and
// |f| <= |hi| (1 + 2^-39.9), so bound |f| <= bound |hi| (1 + 2^-39.9). The
// excess of e over bound |f|, at least 2^-20.01 bound |hi|, is above
// 2^-92.9 |hi| from bound 2^-72.8 up, so f lies between the two sums,
// which round alike: so does f. (hi = 0 comes only from log 1, with lo = 0
// and f = 0.)
template <class V>
QE_LANES typename Lane<V>::M RoundsAlike(const DD<V>& v, double bound, V& rounded) {
  const V e = v.hi * (bound * (1.0 + 0x1p-20));
  const V up = v.hi + (v.lo + e);
  const V down = v.hi + (v.lo - e);
  rounded = up;
  return up == down;
}

// The same test for a pair that is not normalised: |lo| <= 2^-12 |hi|,
// 2^-62.9 <= bound <= 2^-50, |hi| normal. It asks that hi + (lo + e) and
// hi + (lo - e) round alike, e = hi bound (1 + 2^-2), and gives that double.
// Sound as above: |f| <= |hi| (1 + 2^-11.99); e, with the rounded factor,
// is at least hi bound (1.25 - 2^-51); each inner sum, at most 2^-12 |hi| +
// e, rounds with at most 2^-65 (1 + 2^-13) |hi|. The excess of e over
// bound |f|, at least bound (0.25 - 2^-11.9) |hi|, covers that from bound
// 2^-62.99 up, so f lies between the two sums, which round alike: so does f.
template <class V>
QE_LANES typename Lane<V>::M RoundsLoose(const DD<V>& v, double bound, V& rounded) {
  const V e = v.hi * (bound * 1.25);
  const V up = v.hi + (v.lo + e);
  const V down = v.hi + (v.lo - e);
  rounded = up;
  return up == down;
}

// ---- exp(x) on [0, 745] as 2^k T (1 + p) --------------------------------------
//
// x = n ln2/256 + r with n the nearest integer to x 256/ln2 (by the
// 1.5 * 2^52 shifter, exact for |x 256/ln2| < 2^51) and |r| <= 2^-9.52.
// n = 256 k + j gives T = 2^(j/256) from the table and p the polynomial for
// e^r - 1.

constexpr double kShifter = 0x1.8p52;

template <class V>
struct Reduced {
  typename Lane<V>::I n;
  DD<V> r;
};

// r = x - n (kStepHi + kStepMid + kStepLo). x - n kStepHi is exact: n kStepHi
// is exact (n < 2^19, 30-bit part) and lies within a factor 2 of x
// (Sterbenz), or n = 0. n kStepMid is exact too (34-bit part) and its
// subtraction is split exactly; n kStepLo and the final sum add below
// 2^-125 absolute. The three parts are ln2/256 to 2^-117 relative, below
// 2^-106 absolute over n < 2^19.
template <class V>
QE_LANES Reduced<V> Reduce(const V& x) {
  using L = Lane<V>;
  const V t = x * kInvStep + kShifter;
  const V nd = t - kShifter;
  const typename Lane<V>::I n = L::Bits(t) - L::SplatI(std::bit_cast<I64>(kShifter));
  const V s = x - nd * kStepHi;
  const DD<V> a = TwoSum(s, V{} - nd * kStepMid);
  const V lo = a.lo - nd * kStepLo;
  return {n, FastTwoSum(a.hi, lo)};
}

// e^r - 1 for |r| <= 2^-9.52: r + r^2/2 in double-double (r^2 split
// exactly) and the tail r^3/6 + ... + r^7/5040 in double. Error: the
// truncation, below |r|^8/40320 < 2^-91.5; the tail, at most |r|^3/5.98,
// rounds with at most 2^-51.3 of itself (the leading pair within 2^-52.4 of
// itself, the later terms below 2^-15 of it, the rounded cube and the last
// product), below 2^-53.5 |r|^3; the dropped
// r.lo^2 and r.lo r^2/2 and the final roundings below 2^-104 |r|. So the
// error is below 2^-53.5 |r|^3 + 2^-91.4: below 2^-82 at the largest r.
template <class V>
QE_LANES DD<V> Expm1Small(const DD<V>& r) {
  const DD<V> sq = TwoProd(r.hi, r.hi);
  const V halfHi = sq.hi * 0.5;
  const V halfLo = sq.lo * 0.5;
  const V cross = r.hi * r.lo;
  const V cube = sq.hi * r.hi;
  const V h = r.hi;
  // In pairs of terms (Estrin's scheme), for a shorter dependency chain.
  const V p34 = 1.0 / 6.0 + h * (1.0 / 24.0);
  const V p56 = 1.0 / 120.0 + h * (1.0 / 720.0);
  const V tail = cube * (p34 + sq.hi * (p56 + sq.hi * (1.0 / 5040.0)));
  const DD<V> s = FastTwoSum(r.hi, halfHi);
  const V lo = s.lo + (((r.lo + halfLo) + cross) + tail);
  return FastTwoSum(s.hi, lo);
}

// 2^(j/256) for the low 8 bits of n, within 2^-106 relative.
template <class V>
QE_LANES DD<V> Table(const typename Lane<V>::I& n) {
  using L = Lane<V>;
  const typename Lane<V>::I j = (n & L::SplatI(255)) * 2;
  return {L::Load(&kExp2[0][0], j), L::Load(&kExp2[0][1], j)};
}

// ---- tanh -------------------------------------------------------------------
//
// For 2^-28 <= a < 19.1: tanh(a) = m / (m + 2) with m = e^(2a) - 1 =
// (2^k T - 1) + 2^k T p. 2^k T - 1 is formed exactly up to the table's own
// rounding (2^-106 of 2^k T) and a final 2^-53 of its small tail.
//
// Error bound, relative. If n = 0 then T = 1, k = 0 and m = p, whose
// error is below 2^-53.5 |r|^3 + |r|^8/40320 with |r| = 2a < m: below
// 2^-72.4 m. Otherwise 2a >= ln2/512 (1 - 2^-30), so m > 2^-9.53, and the
// absolute errors are at most 2^-82 from p (times 2^k T <= m + 1), 2^-106
// (m + 1) from the table and 2^-103 (m + 1) from the product and the sum.
// With (m + 1)/m < 2^9.54 at the smallest m: below 2^-72.4 m, and far
// smaller for larger m. The denominator m + 2 carries at most the relative
// error of m plus 2^-104; the division 2^-102.5. So |result - tanh a| <
// 2^-71.4 tanh a; the bound used is 2^-69.
constexpr double kTanhBoundValue = 0x1p-69;

template <class V>
QE_LANES DD<V> TanhCore(const V& a) {
  using L = Lane<V>;
  const Reduced<V> red = Reduce(a + a);
  const DD<V> p = Expm1Small(red.r);
  const DD<V> t = Table<V>(red.n);
  const V scale = Pow2<V>(red.n >> 8);
  const DD<V> big{t.hi * scale, t.lo * scale};
  const DD<V> head = TwoSum(big.hi, L::Splat(-1.0));
  const DD<V> bigMinusOne = FastTwoSum(head.hi, head.lo + big.lo);
  const DD<V> m = Add(bigMinusOne, Mul(big, p));
  const DD<V> den = Add(m, DD<V>{L::Splat(2.0), V{}});
  return Div(m, den);
}

// The quick tanh, tried first for 2^-28 <= a < 19.1, from a table of tanh
// at points c: c = i/64 below 4 and c = j/8 from there, so r = a - c is
// exact (Sterbenz, or c = 0) with |r| <= 2^-7, or 2^-4 from 4 on. With
// t = tanh c, s = 1 - t^2 (both from the table, t as a pair and s as a
// 26-bit s1 plus a double s2) and tr = tanh r = r + t3:
//   tanh a = t + s tr / (1 + t tr) = t + s r + s t3 - z,
//   z = s tr g / (1 + g), g = t tr,
// an identity. s1 r is formed exactly from the halves of r (s1 r1 and s1 r2
// exact, s2 r rounded: below 2^-79 f), and t + s1 r1 by a two-sum; the rest
// is small and needs only plain doubles.
// Errors, relative to f = tanh a. Below 4 and for c >= 1/64, f >= t/2
// (t/2 <= tanh(c - 2^-7)), so |z| <= 2^-14 t s / (1 - 2^-7) <= 2^-12.99 f;
// z comes from nine roundings (s, tr, g, s tr, times g, 1 + g, the
// quotient, and the table's t and the rounded tr inside g): within 2^-49.8
// of itself, 2^-62.8 f. |s t3| <= s |r|^3/3 <= 2^-15.6 f (f >= 2^-7 for c >
// 0, f >= r (1 - 2^-15.5) for c = 0), computed within 2^-50.3 of itself:
// 2^-65.9 f. The two sums holding z round with at most 2^-53 of at most
// 2^-12.9 f each: 2^-64.9 f. The series of tanh r, kept to r^11, leaves
// below 2^-91 f; t's pair 2^-106, s's 2^-79 of s r. From 4 on, s <= 2^-9.54
// and |r| <= 2^-4 make z's error 2^-67.3 f and the truncation (|r|^13 s /
// 278) 2^-69.6 f, below 2^-66.5 f with the rest. So |result - f| < 2^-62.38
// f; the bound used is 2^-62. The pair is left as it is, |lo| <= (2^-12.99
// + 2^-15.6 + 2^-26) f < 2^-12 |hi|, for RoundsLoose, which decides all but
// about one argument in 200 (of the long run's, in its range).
constexpr double kTanhQuickBoundValue = 0x1p-62;
constexpr double kTanhFineTo = 4.0;

template <class V>
QE_LANES DD<V> TanhQuick(const V& a) {
  using L = Lane<V>;
  using I = typename Lane<V>::I;
  const typename Lane<V>::M fine = a < L::Splat(kTanhFineTo);
  const V steps = L::Select(fine, L::Splat(64.0), L::Splat(8.0));
  const V t = a * steps + kShifter;
  const I n = L::Bits(t) - L::SplatI(std::bit_cast<I64>(kShifter));
  const V c = (t - kShifter) * L::Select(fine, L::Splat(1.0 / 64.0), L::Splat(1.0 / 8.0));
  const I row = (n + L::SelectI(fine, L::SplatI(0), L::SplatI(224))) * 4;
  const V r = a - c;
  const V th = L::Load(&kTanhTable[0][0], row);
  const V tl = L::Load(&kTanhTable[0][1], row);
  const V s1 = L::Load(&kTanhTable[0][2], row);
  const V s2 = L::Load(&kTanhTable[0][3], row);
  const V r2 = r * r;
  const V r4 = r2 * r2;
  // In pairs of terms (Estrin's scheme), for a shorter dependency chain.
  const V p01 = -1.0 / 3.0 + r2 * (2.0 / 15.0);
  const V p23 = -17.0 / 315.0 + r2 * (62.0 / 2835.0);
  const V poly = p01 + r4 * (p23 + r4 * (-1382.0 / 155925.0));
  const V t3 = (r2 * r) * poly;
  const V tr = r + t3;
  const V g = th * tr;
  const V sh = s1 + s2;
  const V z = ((sh * tr) * g) / (1.0 + g);
  const DD<V> rs = Split(r);
  const V pl = s1 * rs.lo + s2 * r;
  const DD<V> h = TwoSum(th, s1 * rs.hi);
  return {h.hi, ((h.lo + tl) + pl) + (sh * t3 - z)};
}

// ---- cosh -------------------------------------------------------------------
//
// For 2^-27 <= a < 710.5: cosh(a) = 2^(k-1) (E + 2^(-2k) / E) with e^a =
// 2^k E, E = T (1 + p) in [1, 2). E is within 2^-82 (p) + 2^-106 (table) +
// 2^-103 (product and sum) of itself, below 2^-81.9 relative; 1/E carries
// the same relative error plus the division's 2^-102.5, and its scaling by
// 2^d, d = -2k >= -1000 (a clamp that only drops terms below 2^-1000 of E),
// is exact up to the underflow of its low part, below 2^-1074. The sum adds
// 2^-104. So the scaled sum S in [1, 3) is within 2^-81.8 S of
// cosh(a) / 2^(k-1); the bound used is 2^-78.
constexpr double kCoshBoundValue = 0x1p-78;

template <class V>
struct CoshParts {
  DD<V> s;  // cosh(a) / 2^(k-1)
  typename Lane<V>::I kMinus1;
};

template <class V>
QE_LANES CoshParts<V> CoshCore(const V& a) {
  using L = Lane<V>;
  const Reduced<V> red = Reduce(a);
  const DD<V> p = Expm1Small(red.r);
  const DD<V> t = Table<V>(red.n);
  const DD<V> e = Add(t, Mul(t, p));
  const DD<V> inverse = Div(DD<V>{L::Splat(1.0), V{}}, e);
  const typename Lane<V>::I k = red.n >> 8;
  typename Lane<V>::I d = L::SplatI(0) - (k + k);
  d = L::SelectI(d < L::SplatI(-1000), L::SplatI(-1000), d);
  const V scale = Pow2<V>(d);
  const DD<V> s = Add(e, DD<V>{inverse.hi * scale, inverse.lo * scale});
  return {s, k - 1};
}

// The quick cosh, tried first for 2^-27 <= a < 708: a = n ln2/128 + r with
// n the nearest integer to a 128/ln2 (n < 2^17), |r| <= rho = 2^-8.5288,
// n = 128 k + j, T = 2^(j/128), M = 2^(-j/128), sigma = 2^(-2k) (it
// underflows harmlessly for large k), and cosh a = 2^(k-1) S with
//   S = T e^r + sigma M e^-r >= e^-rho (T + sigma M),  S > 0.997.
// The table holds T as T1 + T2 and M as M1 + M2 with 26-bit heads, and the
// doubles Tf and Mf nearest T and M. r is carried as rh1 + rl, rh1 = s
// rounded to a multiple of 2^-26 with s = a - n C1 (exact: n C1 is exact and
// s, no larger than a or 2^-8.52, lies on a grid that fits it), so w1 = 1 +
// rh1 and w2 = 1 - rh1 are exact with 27 bits, and rl = s - rh1 - n C2
// (s - rh1 exact) is within 2^-79.7 of r - rh1, |rl| <= 2^-26.71. With E =
// cosh r - 1 and O = sinh r - r, an identity:
//   S = T1 w1 + sigma M1 w2 + T2 w1 + sigma M2 w2
//       + (T + sigma M) E + (T - sigma M) (O + rl).
// The first two products, P and Q, are exact and P >= Q, so their sum is an
// exact fast two-sum h + l; the rest is in plain doubles, with E and O as
// their series to x^6 and x^5 in rr = s - n C2 (|rr - r| < 2^-61.99).
// Errors, relative to S (T + sigma M <= e^rho S): truncation 2^-72.0; rr for
// r 2^-70.5; the four roundings of E and its product 2^-69.05; the rounded
// Tf + sigma Mf and Tf - sigma Mf 2^-70.0; the sum of the two products
// 2^-71.05; the odd part, rl, the tables' low parts and the rest below
// 2^-75. In all below 2^-67.87 S; the bound used is 1.5 2^-68 = 2^-67.41.
// The value is left as hi + late + early, unnormalised: |late + early| <=
// 2^-16.46 hi.
constexpr double kCoshQuickBoundValue = 0x1.8p-68;
constexpr double kCoshQuickTo = 708.0;

// cosh(a) / 2^(k-1) as hi + late + early, unnormalised.
template <class V>
struct CoshSum {
  V hi, late, early;
  typename Lane<V>::I kMinus1;
};

template <class V>
QE_LANES CoshSum<V> CoshQuickSum(const V& a) {
  using L = Lane<V>;
  using I = typename Lane<V>::I;
  const V t = a * kCoshInvStep + kShifter;
  const V nd = t - kShifter;
  const I n = L::Bits(t) - L::SplatI(std::bit_cast<I64>(kShifter));
  const I row = (n & L::SplatI(127)) * 8;
  const I k = n >> 7;
  const V s = a - nd * kCoshStepHi;
  const V p2 = nd * kCoshStepLo;
  const V rr = s - p2;
  // u - 1.5 * 2^26 is s rounded to a multiple of 2^-26; its differences
  // with the neighbours of the shifter are exact.
  const V u = s + 0x1.8p26;
  const V w1 = u - (0x1.8p26 - 1.0);
  const V w2 = (0x1.8p26 + 1.0) - u;
  const V rl = ((0x1.8p26 - u) + s) - p2;
  const V g = Pow2<V>(L::SplatI(0) - k);
  const V sigma = g * g;
  const double* entry = &kCoshQuickTable[0][0];
  const V m1 = L::Load(entry + 3, row) * sigma;
  const V m2 = L::Load(entry + 4, row) * sigma;
  const V mf = L::Load(entry + 5, row) * sigma;
  const V t2 = L::Load(entry + 1, row);
  const V tf = L::Load(entry + 2, row);
  const DD<V> head = FastTwoSum(L::Load(entry, row) * w1, m1 * w2);
  const V sum = tf + mf;
  const V dif = tf - mf;
  const V x2 = rr * rr;
  const V even = x2 * (0.5 + x2 * (1.0 / 24.0 + x2 * (1.0 / 720.0)));
  const V odd = (rr * x2) * (1.0 / 6.0 + x2 * (1.0 / 120.0)) + rl;
  return {head.hi, sum * even + dif * odd, (t2 * w1 + m2 * w2) + head.lo, k - 1};
}

// The rounding test for CoshQuickSum's value f (within 1.5 2^-68 f of hi +
// late + early, |late + early| <= 2^-16 hi), mostly in integers. lo = late
// + early rounds with at most 2^-69 hi; R = hi + lo rounded and d = lo - (R
// - hi) are exact, R + d = hi + lo (a fast two-sum), so |f - R - d| < 2^-66.99
// R. Let u be the gap next to R on the side of d: ulp(R) above, and below
// the ulp of R's predecessor (its bits minus one), half as much for a power
// of two. R <= 2^53 u, so that error is below 2^-13.99 u, and when |d| < u/2
// (1 - 2^-12), f lies within half that gap on d's side (and within the
// error, far inside the other side's half gap): f rounds to R. The
// threshold has the significand of 2 - 2^-11 and that exponent lowered by
// 54; positive doubles order as their bits.
template <class V>
QE_LANES typename Lane<V>::M CoshRounds(const CoshSum<V>& v, V& rounded) {
  static_assert(kCoshQuickBoundValue <= 0x1.8p-68, "the threshold covers errors up to 1.5 2^-68");
  using L = Lane<V>;
  const V lo = v.late + v.early;
  const V r = v.hi + lo;
  const V d = lo - (r - v.hi);
  const typename Lane<V>::I threshold =
      ((L::Bits(r) + (L::Bits(d) >> 63)) & L::SplatI(0x7ff0000000000000)) +
      L::SplatI((I64{0xffe} << 40) - (I64{54} << 52));
  rounded = r;
  return (L::Bits(d) & L::SplatI(0x7fffffffffffffff)) < threshold;
}

// The same value normalised, for the array forms and the tests that check
// the bound (|lo| at most half a unit in the last place of hi).
template <class V>
QE_LANES CoshParts<V> CoshQuick(const V& a) {
  const CoshSum<V> c = CoshQuickSum(a);
  return {FastTwoSum(c.hi, c.late + c.early), c.kMinus1};
}

// ---- log --------------------------------------------------------------------
//
// x = 2^e m, m in [1, 2), j the nearest integer to 256 (m - 1); j = 256
// raises e by one and uses c = 1/2. log x = e ln2 - ln c_j + log1p(r) with
// r = m c_j - 1, formed exactly (m c_j split exactly; its head minus 1 is
// exact by Sterbenz) and |r| <= 2^-9 (1 + 2^-52).
//
// log1p(r) = r - r^2/2 in double-double + r^3 (1/3 - r/4 + ... - r^7/10) in
// double. Error: truncation |r|^11/11 < 2^-102.4 |r|; the tail, at most
// |r|^3/2.99, evaluated in pairs of terms (each pair within 2^-52.4 of
// itself, each later pair below 2^-18 of the one before) and multiplied by
// the rounded cube, rounds to at most 2^-51.3 of itself: below 2^-52.9 |r|^3
// <= 2^-70.9 |r|; the rest below 2^-104 |r|. e ln2: the 42-bit head times e
// is exact, the tail and ln2's own 2^-95 error give below 2^-94 |e|; the
// table 2^-106 |ln c_j|.
// Relative to |log x|: with e = 0 and j = 0, log x = log1p(r) and |log x| >
// |r| (1 - 2^-10), so the error is below 2^-70.8. Otherwise |log x| >= 2^-8.5
// (|m c_j - 1| <= 2^-9 away from the nearest c_j^-1 2^e other than 1), and
// the absolute error is below 2^-79.9 + 2^-94 |e| + 2^-105.4, relative below
// 2^-71.4 at |e| <= 1 and smaller beyond. The bound used is 2^-68.
constexpr double kLogBoundValue = 0x1p-68;

// x a positive normal double, e0 added to its exponent.
template <class V>
QE_LANES DD<V> LogCore(const V& x, const V& e0) {
  using L = Lane<V>;
  using I = typename Lane<V>::I;
  const I bits = L::Bits(x);
  const I fraction = bits & L::SplatI(0x000fffffffffffff);
  const I j = (fraction + L::SplatI(I64{1} << 43)) >> 44;
  const I biased = (bits >> 52) + (j >> 8);
  // The exponent, exact in a double through the 2^52 shifter.
  const V e = (L::FromBits(biased | L::SplatI(0x4330000000000000)) - (0x1p52 + 1023.0)) + e0;
  const V m = L::FromBits(fraction | L::SplatI(0x3ff0000000000000));
  const V c = L::Load(kLogInv, j);
  const DD<V> lnc{L::Load(&kLogMinusLnInv[0][0], j * 2), L::Load(&kLogMinusLnInv[0][1], j * 2)};
  const DD<V> mc = TwoProd(m, c);
  const DD<V> r = TwoSum(mc.hi - 1.0, mc.lo);
  const DD<V> sq = TwoProd(r.hi, r.hi);
  const V cross = V{} - r.hi * r.lo;
  const V cube = sq.hi * r.hi;
  const V h = r.hi;
  // In pairs of terms (Estrin's scheme), for a shorter dependency chain.
  const V h2 = sq.hi;
  const V p34 = 1.0 / 3.0 + h * (-1.0 / 4.0);
  const V p56 = 1.0 / 5.0 + h * (-1.0 / 6.0);
  const V p78 = 1.0 / 7.0 + h * (-1.0 / 8.0);
  const V p90 = 1.0 / 9.0 + h * (-1.0 / 10.0);
  const V tail = cube * (p34 + h2 * (p56 + h2 * (p78 + h2 * p90)));
  const DD<V> s = FastTwoSum(r.hi, sq.hi * -0.5);
  const V sLo = s.lo + (((r.lo + sq.lo * -0.5) + cross) + tail);
  const DD<V> log1p = FastTwoSum(s.hi, sLo);
  const DD<V> a = TwoSum(e * kLn2Hi, lnc.hi);
  const DD<V> head = FastTwoSum(a.hi, a.lo + (lnc.lo + e * kLn2Lo));
  return Add(head, log1p);
}

// The quick log, tried first. With the bits of x less kLogQuickOffset, the
// top 12 give e and the next 9 the row j, and the rest put back on the
// offset give m in [0.7, 1.4) with x = 2^e m (no case for m near 2). Row j
// gives c (at most 11 significant bits) and -ln c = h + t. Then
//   log x = (e ln2hi + h) + r + (t + e ln2lo) + log1p(r) - r,  r = m c - 1.
// Exact steps: r, with mh = m less its low 11 bits: mh c (42 and 11 bits)
// and (m - mh) c are exact, mh c - 1 by Sterbenz, and their sum because
// every row's r is a double (the generator checks it for each row's c);
// e ln2hi (11 and 42 bits, |e| <= 1075) and its sum with h, two multiples
// of 2^-42 below 2^10; and hi + lo0 = that sum plus r, by a fast two-sum:
// the sum is 0 (e = 0 in row 307, where c = 1) or larger than |r| (checked
// for every row).
// The rest, lo = lo0 + ((t + e ln2lo) + p) with p = r^2 (-1/2 + r/3 + r^2
// (-1/4 + r/5 - r^2/6)), is in plain doubles. Its error: the truncation,
// below |r|^7 / (7 (1 - |r|)) with |r| <= 2^-9.46; every rounding, below
// 2^-53 of the operation's magnitude, tracked through each operation at the
// row's largest |r|; and the rounding of t and ln2lo. The generator bounds
// that, with the rounding of lo +- hi w in the test below (the pair is not
// normalised), by w |hi| for each row: from the smallest |hi| of the row at
// e = 0 and at |e| >= 1 (taken at |e| = 1, 2 and 1075: the e terms grow
// more slowly than |log x|). In row 307 at e = 0, where hi = r and each
// error is a sum of terms r^k with k >= 2, the bound w |r| holds for every
// r once it holds at the row's largest. The widths w run from 2^-70.5 in
// rows far from 1 to 2^-60.8 next to it, where |log x| is smallest; the
// test then leaves about 1 in 7,000 arguments spread over [2^-20, 2^20],
// and 1 in 460 within 2^-7 of 1.
typedef unsigned long long LogU2 __attribute__((vector_size(16)));
typedef unsigned long long LogU4 __attribute__((vector_size(32)));

// A logical shift right (lanes have no 64-bit arithmetic one).
template <class V>
QE_LANES typename Lane<V>::I ShiftDown(const typename Lane<V>::I& i, int n) {
  using I = typename Lane<V>::I;
  if constexpr (std::is_same_v<V, double>)
    return static_cast<I>(static_cast<U64>(i) >> n);
  else
    return (I)((std::conditional_t<sizeof(V) == 16, LogU2, LogU4>)i >> n);
}

template <class V>
struct LogQuickParts {
  DD<V> v;  // hi, lo
  V width;
};

// (e + e0) as a double, e the bits of x less the offset shifted down by 52
// (arithmetic): one conversion for a double, the 2^52 shifter for lanes
// (which have neither a 64-bit arithmetic shift nor conversion).
template <class V>
QE_LANES V LogExponent(const typename Lane<V>::I& reduced, const typename Lane<V>::I& e0) {
  if constexpr (std::is_same_v<V, double>) {
    return static_cast<double>((reduced >> 52) + e0);
  } else {
    using L = Lane<V>;
    using I = typename Lane<V>::I;
    // reduced + 1023 2^52 is positive for every positive normal x.
    const I biased = ShiftDown<V>(reduced + L::SplatI(I64{1023} << 52), 52) + e0;
    return L::FromBits(biased | L::SplatI(0x4330000000000000)) - (0x1p52 + 1023.0);
  }
}

// x a positive normal double, e0 added to its exponent. With kExponentTable
// (one double, e0 = 0 and -128 <= e < 128), e ln2 as a head and a rest
// comes from kLogQuickExponent instead of e times ln2hi and ln2lo, and m as
// x times 2^-e from there too: fewer operations, the same exactness (the
// head is again a multiple of 2^-42, the scaling exact).
template <class V, bool kExponentTable = false>
QE_LANES LogQuickParts<V> LogQuick(const V& x, const typename Lane<V>::I& e0) {
  using L = Lane<V>;
  using I = typename Lane<V>::I;
  const I bits = L::Bits(x);
  const I reduced = bits - L::SplatI(kLogQuickOffset);
  // The row's first element: j * 4, from the 9 bits below the exponent.
  const I row = ShiftDown<V>(reduced, 41) & L::SplatI(511 << 2);
  V m;
  if constexpr (kExponentTable)
    m = x * kLogQuickExponent[2][(reduced >> 52) + 128];  // exact: x 2^-e
  else
    m = L::FromBits(bits - (reduced & L::SplatI(static_cast<I64>(0xfff0000000000000u))));
  const V mh = L::FromBits(L::Bits(m) & L::SplatI(~I64{0x7ff}));
  V c, h, t, width;
  if constexpr (std::is_same_v<V, double>) {
    // One base for the row's four loads.
    const double* q = &kLogQuickRows[0][0] + row;
    c = q[0];
    h = q[1];
    t = q[2];
    width = q[3];
  } else {
    c = L::Load(&kLogQuickRows[0][0], row);
    h = L::Load(&kLogQuickRows[0][1], row);
    t = L::Load(&kLogQuickRows[0][2], row);
    width = L::Load(&kLogQuickRows[0][3], row);
  }
  V eHead, eRest;
  if constexpr (kExponentTable) {
    static_assert(std::is_same_v<V, double>);
    const I64 e = (reduced >> 52) + 128;
    eHead = kLogQuickExponent[0][e];
    eRest = kLogQuickExponent[1][e];
  } else {
    const V e = LogExponent<V>(reduced, e0);
    eHead = e * kLn2Hi;
    eRest = e * kLn2Lo;
  }
  const V r = (mh * c - 1.0) + (m - mh) * c;
  const DD<V> head = FastTwoSum(eHead + h, r);
  const V r2 = r * r;
  const V a = -0.5 + r * (1.0 / 3.0);
  const V b = -0.25 + r * 0.2;
  const V p = r2 * (a + r2 * (b + r2 * (-1.0 / 6.0)));
  const V lo = head.lo + ((t + eRest) + p);
  return {{head.hi, lo}, width};
}

// The quick log's rounding test: hi + (lo + hi w) and hi + (lo - hi w)
// rounding alike, which then is the result. Sound: log x lies between the
// two inner sums (w covers the error and the rounding of those sums, see
// above), and rounding to nearest is monotone. (x = 1 gives hi = lo = 0.)
template <class V>
QE_LANES typename Lane<V>::M LogQuickRounds(const LogQuickParts<V>& q, V& rounded) {
  const V e = q.v.hi * q.width;
  const V up = q.v.hi + (q.v.lo + e);
  const V down = q.v.hi + (q.v.lo - e);
  rounded = up;
  return up == down;
}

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

constexpr double kTanhTiny = 0x1p-28;  // below: tanh(x) rounds to x
constexpr double kTanhOne = 19.1;      // from here: tanh(x) rounds to 1
constexpr double kCoshOne = 0x1p-27;   // below: cosh(x) rounds to 1
constexpr double kCoshHuge = 710.5;    // from here: cosh(x) overflows

// |x| < 2^-28: tanh x = x (1 - x^2/3 + ...) lies within |x|^3/3 < 2^-56.4 |x|
// of x, inside the half gap below |x| (at least 2^-54 |x|). |x| >= 19.1:
// 1 - tanh x = 2 / (e^2x + 1) < 2^-54.1, inside the half gap below 1.
// |x| < 2^-27: cosh x - 1 < 2^-54.9, inside the half gap above 1. |x| >=
// 710.5: cosh x > 2^1024.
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

// The arguments the quick log leaves (x normal, e0 added to its exponent).
__attribute__((noinline)) double LogRest(double x, I64 e0) {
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
  if (!(a < kTanhOne)) return a != a ? x + x : CopySign(1.0, x);
  if (a < kTanhTiny) return x;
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

constexpr I64 kSignBit = static_cast<I64>(0x8000000000000000u);
// LogCoshArray's SIMD range: cosh rounds above 1 (so its logarithm is not
// 0) and stays below 2^1010 (a normal double for the logarithm).
constexpr double kLogCoshLow = 0x1p-25;
constexpr double kLogCoshHigh = 700.0;

template <class V>
QE_LANES V LoadLanes(const double* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class V>
QE_LANES void StoreLanes(double* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

// One register of results. A lane outside the range the double-double form
// serves, or one its rounding test rejects, is recomputed by the scalar
// function from the argument kept in the register (y may be x).
template <class V>
QE_LANES void TanhLanes(const double* x, double* y) {
  using L = Lane<V>;
  const V xv = LoadLanes<V>(x);
  const V a = Abs(xv);
  const typename L::M inside = L::And(a >= L::Splat(kTanhTiny), a < L::Splat(kTanhOne));
  V rounded;
  const typename L::M ok = L::And(
      inside,
      RoundsLoose(TanhQuick(L::Select(inside, a, L::Splat(1.0))), kTanhQuickBoundValue, rounded));
  StoreLanes(y, L::FromBits(L::Bits(rounded) | (L::Bits(xv) & L::SplatI(kSignBit))));
  for (int i = 0; i < L::kN; ++i)
    if (!L::Get(ok, i)) y[i] = QeMathLA::Tanh(xv[i]);
}

template <class V>
QE_LANES void LogCoshLanes(const double* x, double* y) {
  using L = Lane<V>;
  const V xv = LoadLanes<V>(x);
  const V a = Abs(xv);
  const typename L::M inside = L::And(a >= L::Splat(kLogCoshLow), a < L::Splat(kLogCoshHigh));
  const CoshParts<V> c = CoshQuick(L::Select(inside, a, L::Splat(1.0)));
  const V cosh = c.s.hi * Pow2<V>(c.kMinus1);
  V log;
  const typename L::M logOk = LogQuickRounds(LogQuick(cosh, L::SplatI(0)), log);
  const typename L::M ok = L::And(inside, L::And(Rounds(c.s, kCoshQuickBoundValue), logOk));
  StoreLanes(y, log);
  for (int i = 0; i < L::kN; ++i)
    if (!L::Get(ok, i)) y[i] = QeMathLA::Log(QeMathLA::Cosh(xv[i]));
}

[[maybe_unused]] void TanhScalar(const double* x, double* y, int n) {
  for (int i = 0; i < n; ++i) y[i] = QeMathLA::Tanh(x[i]);
}

[[maybe_unused]] void LogCoshScalar(const double* x, double* y, int n) {
  for (int i = 0; i < n; ++i) y[i] = QeMathLA::Log(QeMathLA::Cosh(x[i]));
}

#if defined(__x86_64__) && !defined(QENN_SCALAR_TRANSFER_FUNCTIONS)
#define QENN_SIMD_TRANSFER_FUNCTIONS 1

// Each form ends with the last elements as one register more, through a
// copy padded with 1.0 (in every form's range; its results are dropped).
template <class V, void (*Kernel)(const double*, double*)>
QE_LANES void OverArray(const double* x, double* y, int n) {
  constexpr int W = sizeof(V) / sizeof(double);
  int i = 0;
  for (; i + W <= n; i += W) Kernel(x + i, y + i);
  if (i == n) return;
  double tail[W];
  for (int k = 0; k < W; ++k) tail[k] = i + k < n ? x[i + k] : 1.0;
  Kernel(tail, tail);
  for (int k = 0; i + k < n; ++k) y[i + k] = tail[k];
}

void TanhSse2(const double* x, double* y, int n) {
  OverArray<D2, TanhLanes<D2>>(x, y, n);
}

void LogCoshSse2(const double* x, double* y, int n) {
  OverArray<D2, LogCoshLanes<D2>>(x, y, n);
}

__attribute__((target("avx2"))) void TanhAvx2(const double* x, double* y, int n) {
  OverArray<D4, TanhLanes<D4>>(x, y, n);
}

__attribute__((target("avx2"))) void LogCoshAvx2(const double* x, double* y, int n) {
  OverArray<D4, LogCoshLanes<D4>>(x, y, n);
}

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
  return kCoshQuickBoundValue;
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
#endif
  if (f == nullptr) return false;
  if (n > 0) f(x, y, n);
  return true;
}

}  // namespace CorrectlyRoundedParts

}  // namespace QeMathLA
