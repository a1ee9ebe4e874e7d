#!/usr/bin/env python3
"""Writes the constant tables of the correctly rounded tanh, cosh and log.

Every entry is the exact value rounded to nearest, split into a leading
double and the double nearest to the remainder (a double-double), so the
pair carries about 106 bits. Run from the repository root; the output is
committed, so the build needs no Python.
"""
from mpmath import mp, mpf, log, exp, nint, floor, ldexp

mp.prec = 1200


def dd(v):
    hi = float(v)
    lo = float(v - mpf(hi))
    return hi, lo


def truncated(v, bits):
    """v rounded down to `bits` significant bits (exact in a double)."""
    e = int(floor(log(abs(v), 2)))
    scale = mpf(2) ** (bits - 1 - e)
    return float(floor(v * scale) / scale)


def lit(x):
    return float(x).hex()


LOG_ROW_BITS = 9  # 512 rows
LOG_ROWS = 2**LOG_ROW_BITS
LOG_RUN = 2 ** (52 - LOG_ROW_BITS)  # bit patterns a row
LOG_ONE_ROW = 307  # the row holding 1 in its middle, m from about 0.7
LOG_OFFSET = 0x3FF0000000000000 - (LOG_ONE_ROW * LOG_RUN + LOG_RUN // 2)
LOG_DEGREE = 6
LOG_TABLE_EXPONENT = 128  # the scalar quick path's e ln2 table: |e| <= 128
LOG_C_BITS = 11  # at most, so m less its low 11 bits times c is exact


def pattern_value(p):
    """The value of the positive double whose bits are p, as a Fraction."""
    from fractions import Fraction
    e = (p >> 52) - 1023
    return Fraction((1 << 52) + (p & ((1 << 52) - 1)), 1 << 52) * Fraction(2) ** e


class Bounded:
    """A computed double and its ideal (exact-arithmetic) value: mag bounds
    both in magnitude, err bounds their difference."""

    def __init__(self, mag, err=0):
        self.mag, self.err = mpf(mag), mpf(err)


U = mpf(2) ** -53


def b_add(x, y):
    return Bounded((x.mag + y.mag) * (1 + U), x.err + y.err + U * (x.mag + y.mag))


def b_mul(x, y):
    return Bounded(x.mag * y.mag * (1 + U),
                   x.err * y.mag + x.mag * y.err + U * x.mag * y.mag)


def b_const(exact):
    d = float(exact)
    return Bounded(max(abs(mpf(d)), abs(exact)), abs(mpf(d) - exact))


def log_poly(R):
    """The quick log's polynomial at |r| <= R as computed:
    r2 (a + r2 (b - r2/6)), a = -1/2 + r/3, b = -1/4 + r/5."""
    r = Bounded(R)
    r2 = b_mul(r, r)
    a = b_add(Bounded(0.5), b_mul(r, b_const(mpf(1) / 3)))
    b = b_add(Bounded(0.25), b_mul(r, b_const(mpf(1) / 5)))
    inner = b_add(b, b_mul(r2, b_const(mpf(1) / 6)))
    return b_mul(r2, b_add(a, b_mul(r2, inner)))


def log_truncation(R):
    n = LOG_DEGREE + 1
    return R**n / (n * (1 - R))


def emit_log_quick(w, ln2, l2hi):
    from fractions import Fraction
    ulp_hi = mpf(2) ** -42
    ln2lo = float(ln2 - mpf(l2hi))
    ln2lo_err = abs(mpf(ln2lo) - (ln2 - mpf(l2hi)))
    # e ln2 for |e| <= 128 as a multiple of 2^-42 and the double nearest the
    # rest: the scalar quick path loads these instead of multiplying.
    exps = {}
    for e in range(-LOG_TABLE_EXPONENT, LOG_TABLE_EXPONENT):
        v = e * ln2
        e_hi = float(nint(v / ulp_hi) * ulp_hi)
        e_lo = float(v - mpf(e_hi))
        exps[e] = (e_hi, e_lo, abs(mpf(e_lo) - (v - mpf(e_hi))))
    # Each e term's two forms: (its head, the bounded rest).
    def e_terms(e):
        forms = [(e * mpf(l2hi), Bounded(abs(e * ln2lo) * (1 + U),
                                         abs(e) * ln2lo_err + U * abs(e * ln2lo)))]
        if e in exps:
            e_hi, e_lo, e_err = exps[e]
            forms.append((mpf(e_hi), Bounded(abs(e_lo) + e_err, e_err)))
        return forms
    rows = []
    for j in range(LOG_ROWS):
        p_lo = LOG_OFFSET + j * LOG_RUN
        p_hi = p_lo + LOG_RUN - 1
        m_lo, m_hi = pattern_value(p_lo), pattern_value(p_hi)
        if j == LOG_ONE_ROW:
            choices = [(Fraction(1), None)]
        else:
            ulp = Fraction(1, 2**53) if j < LOG_ONE_ROW else Fraction(1, 2**52)
            choices = []
            for k in range(8, LOG_C_BITS + 1):
                for C in range(2 ** (k - 1), 2**LOG_C_BITS):
                    cf = Fraction(C, 2**k)
                    R = max(abs(m_lo * cf - 1), abs(m_hi * cf - 1))
                    if R < 2**53 * ulp / 2**k:  # r a double: exact sums
                        choices.append((cf, R))
        cf = min(choices, key=lambda t: t[1] if t[1] is not None else 0)[0]
        r_lo, r_hi = m_lo * cf - 1, m_hi * cf - 1
        R = mpf(max(abs(r_lo), abs(r_hi)).numerator) / max(abs(r_lo), abs(r_hi)).denominator
        mlc = -log(mpf(cf.numerator) / cf.denominator)
        head = float(nint(mlc / ulp_hi) * ulp_hi)
        tail = float(mlc - mpf(head))
        tail_err = abs(mpf(tail) - (mlc - mpf(head)))
        poly = log_poly(R)
        worst = mpf(0)
        if j == LOG_ONE_ROW:
            # t = 0 at e = 0: hi = r and lo = the polynomial, both scaling
            # with |r|, so the ratio is largest at |r| = R.
            a_err = poly.err + log_truncation(R)
            worst = (a_err + U * poly.mag) / (R * (1 - U) ** 2)
        for e in (0, 1, -1, 2, -2, LOG_TABLE_EXPONENT - 1, -LOG_TABLE_EXPONENT, 1075, -1075):
            if e == 0 and j == LOG_ONE_ROW:
                continue
            for e_head, ee in e_terms(e):
                t = e_head + mpf(head)
                assert abs(t) >= R, (j, e)  # the fast two-sum's order
                ends = [t + mpf(r_lo.numerator) / r_lo.denominator,
                        t + mpf(r_hi.numerator) / r_hi.denominator]
                assert ends[0] * ends[1] > 0
                h_min = min(abs(v) for v in ends) * (1 - U)
                h_max = max(abs(v) for v in ends) * (1 + U)
                v = b_add(Bounded(abs(tail), tail_err), ee)
                wsum = b_add(v, poly)
                low = b_add(Bounded(U * h_max), wsum)
                a_err = low.err + log_truncation(R)
                worst = max(worst, (a_err + U * low.mag) / (h_min * (1 - U) ** 2))
        width = float(worst * (1 + mpf(2) ** -40))
        if mpf(width) < worst * (1 + mpf(2) ** -40):
            width = float(mpf(width) * (1 + 2 * U))
        rows.append((float(cf.numerator) / cf.denominator, head, tail, width, R))
    m0 = float(pattern_value(LOG_OFFSET)).hex()
    m1 = float(2 * pattern_value(LOG_OFFSET)).hex()
    w(f"// The quick logarithm's rows, for the mantissa m in [{m0},")
    w(f"// {m1}) cut into {LOG_ROWS} equal runs of bit patterns from {LOG_OFFSET:#x}")
    w(f"// (row {LOG_ONE_ROW} holds 1 in its middle): {{c, h, t, w}}, c with at most 10")
    w("// significant bits chosen so that r = m c - 1 is a double for every m of")
    w("// the row and as small as it can be; h + t = -ln(c), h a multiple of")
    w("// 2^-42 and t the double nearest the rest; w the row's rounding-test")
    w(f"// width, relative to the leading double (see LogQuick). Row {LOG_ONE_ROW} has c = 1.")
    w(f"constexpr std::int64_t kLogQuickOffset = {LOG_OFFSET:#x};")
    w(f"alignas(64) constexpr double kLogQuickRows[{LOG_ROWS}][4] = {{")
    for c, head, tail, width, R in rows:
        w(f"    {{{lit(c)}, {lit(head)}, {lit(tail)}, {lit(width)}}},")
    w("};")
    w("// For -128 <= e < 128: at [0][e + 128] e ln2 as a multiple of 2^-42, at")
    w("// [1][e + 128] the double nearest the rest, at [2][e + 128] 2^-e.")
    w(f"alignas(64) constexpr double kLogQuickExponent[3][{2 * LOG_TABLE_EXPONENT}] = {{")
    for part in range(3):
        w("    {")
        for e in range(-LOG_TABLE_EXPONENT, LOG_TABLE_EXPONENT):
            w(f"        {lit(exps[e][part] if part < 2 else ldexp(1, -e))},")
        w("    },")
    w("};")
    w(f"// Largest |r| over the rows: 2^{float(log(max(x[4] for x in rows), 2)):.2f}; widths from")
    ws = sorted(x[3] for x in rows)
    w(f"// 2^{float(log(ws[0], 2)):.1f} to 2^{float(log(ws[-1], 2)):.1f}, "
      f"median 2^{float(log(ws[LOG_ROWS // 2], 2)):.1f}.")
    w("")


out = []
w = out.append
w("// Generated by scripts/gen-correctly-rounded-tables.py: do not edit.")
w("// Each pair {hi, lo} is a double-double: hi + lo is the exact value to")
w("// about 2^-106 relative.")
w("")
ln2 = log(2)
w("// 2^(j/256), j = 0..255.")
w("alignas(64) constexpr double kExp2[256][2] = {")
for j in range(256):
    hi, lo = dd(mpf(2) ** (mpf(j) / 256))
    w(f"    {{{lit(hi)}, {lit(lo)}}},")
w("};")
c = ln2 / 256
c_hi = truncated(c, 30)
c_mid = truncated(c - mpf(c_hi), 34)
c_lo = float(c - mpf(c_hi) - mpf(c_mid))
w("// ln(2)/256 in three parts; the first two have 30 and 34 significant")
w("// bits, so their products with any reduction index below 2^19 are exact.")
w(f"constexpr double kStepHi = {lit(c_hi)};")
w(f"constexpr double kStepMid = {lit(c_mid)};")
w(f"constexpr double kStepLo = {lit(c_lo)};")
w(f"constexpr double kInvStep = {lit(256 / ln2)};")
l2hi = truncated(ln2, 42)
w("// ln(2) as a 42-bit head (exact times any exponent) and a tail.")
w(f"constexpr double kLn2Hi = {lit(l2hi)};")
w(f"constexpr double kLn2Lo = {lit(ln2 - mpf(l2hi))};")
w("")
w("// Logarithm reduction: c_j is the double nearest 1 / (1 + j/256) and")
w("// {hi, lo} is -ln(c_j). Entry 256 stands for c = 1/2 with the exponent")
w("// raised by one, so its logarithm term is 0.")
w("alignas(64) constexpr double kLogInv[257] = {")
cs = []
for j in range(256):
    cj = float(1 / (1 + mpf(j) / 256))
    cs.append(cj)
    w(f"    {lit(cj)},")
w(f"    {lit(0.5)},")
w("};")
w("alignas(64) constexpr double kLogMinusLnInv[257][2] = {")
for j in range(256):
    hi, lo = dd(-log(mpf(cs[j])))
    w(f"    {{{lit(hi)}, {lit(lo)}}},")
w("    {0x0.0p+0, 0x0.0p+0},")
w("};")
w("")
emit_log_quick(w, ln2, l2hi)
w("// tanh at c = i/64 for i = 0..256 and at c = 4 + (i - 256)/8 for i =")
w("// 257..378: {tanh(c) as a pair, s1, s2} with s1 + s2 = 1 - tanh(c)^2,")
w("// s1 of 26 significant bits (its products with 26-bit halves are exact)")
w("// and s2 the double nearest the remainder.")
w("alignas(64) constexpr double kTanhTable[379][4] = {")
from mpmath import tanh
for i in range(379):
    c = mpf(i) / 64 if i <= 256 else 4 + mpf(i - 256) / 8
    tc = tanh(c)
    hi, lo = dd(tc)
    sv = 1 - tc * tc
    s1 = float(nint(sv * mpf(2) ** (25 - int(floor(log(sv, 2))))) / mpf(2) ** (25 - int(floor(log(sv, 2)))))
    assert abs(mpf(s1) - sv) <= sv * mpf(2) ** -25
    s2 = float(sv - mpf(s1))
    w(f"    {{{lit(hi)}, {lit(lo)}, {lit(s1)}, {lit(s2)}}},")
w("};")
w("")
w("// The quick cosh: {T1, T2, T, M1, M2, M, 0, 0} for j = 0..127 with T =")
w("// 2^(j/128) and M = 2^(-j/128) rounded to doubles, T1 + T2 and M1 + M2")
w("// the same to about 2^-79, T1 and M1 of 26 significant bits (their products")
w("// with a 27-bit factor are exact) and T2, M2 the doubles nearest the")
w("// remainders; a row fills one 64-byte line. Then ln(2)/128 as a 36-bit")
w("// head (exact times any reduction index below 2^17) and a tail, and")
w("// 128/ln(2).")
w("alignas(64) constexpr double kCoshQuickTable[128][8] = {")


def nearest(v, bits):
    """v rounded to nearest with `bits` significant bits (exact in a double)."""
    e = int(floor(log(abs(v), 2)))
    scale = mpf(2) ** (bits - 1 - e)
    return float(nint(v * scale) / scale)


for j in range(128):
    t = mpf(2) ** (mpf(j) / 128)
    m = mpf(2) ** (-mpf(j) / 128)
    t1 = nearest(t, 26)
    m1 = nearest(m, 26)
    assert abs(mpf(t1) - t) <= mpf(2) ** -26 and abs(mpf(m1) - m) <= mpf(2) ** -27
    w(f"    {{{lit(t1)}, {lit(t - mpf(t1))}, {lit(t)}, {lit(m1)}, {lit(m - mpf(m1))}, {lit(m)}, 0.0, 0.0}},")
w("};")
cq = ln2 / 128
cq_hi = truncated(cq, 36)
w(f"constexpr double kCoshStepHi = {lit(cq_hi)};")
w(f"constexpr double kCoshStepLo = {lit(cq - mpf(cq_hi))};")
w(f"constexpr double kCoshInvStep = {lit(128 / ln2)};")
w("")
w("// ln(2) in fixed point, 64-bit words after the binary point, most")
w("// significant first, truncated.")
limbs = []
frac = ln2
for i in range(16):
    frac *= mpf(2) ** 64
    word = int(floor(frac))
    limbs.append(word)
    frac -= word
w("constexpr std::uint64_t kLn2Words[16] = {")
for i in range(0, 16, 2):
    w(f"    0x{limbs[i]:016x}u, 0x{limbs[i + 1]:016x}u,")
w("};")
print("\n".join(out))
