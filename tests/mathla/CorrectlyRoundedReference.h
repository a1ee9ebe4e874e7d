// MPFR as the reference for the correctly rounded functions, and the
// argument samples both the quick suite and the long run draw from.
#pragma once

#include <qennrt/mathla/QeCorrectlyRounded.h>

#include <mpfr.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>

namespace crtest {

enum class Function { kTanh, kCosh, kLog };

// The library's function f at x.
inline double Evaluate(Function f, double x) {
  switch (f) {
    case Function::kTanh:
      return QeMathLA::Tanh(x);
    case Function::kCosh:
      return QeMathLA::Cosh(x);
    case Function::kLog:
      break;
  }
  return QeMathLA::Log(x);
}

inline const char* Name(Function f) {
  return f == Function::kTanh ? "tanh" : f == Function::kCosh ? "cosh" : "log";
}

// One per thread: MPFR's exponent range is set to the double's, so a
// result rounded to 53 bits and then subnormalised is exactly the double
// nearest the exact value (overflow included).
class Reference {
 public:
  Reference() {
    mpfr_set_emin(-1073);
    mpfr_set_emax(1024);
    mpfr_inits2(53, m_x, m_y, static_cast<mpfr_ptr>(nullptr));
    mpfr_inits2(400, m_wx, m_wy, m_wd, static_cast<mpfr_ptr>(nullptr));
  }
  ~Reference() { mpfr_clears(m_x, m_y, m_wx, m_wy, m_wd, static_cast<mpfr_ptr>(nullptr)); }
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;

  // f(x) rounded to nearest, ties to even.
  double Rounded(Function f, double x) {
    mpfr_set_d(m_x, x, MPFR_RNDN);
    int t = Apply(f, m_y, m_x);
    t = mpfr_subnormalize(m_y, t, MPFR_RNDN);
    return mpfr_get_d(m_y, MPFR_RNDN);
  }

  // |(hi + lo) 2^scale - f(x)| / |hi 2^scale|, at 400 bits.
  double RelativeError(Function f, double x, double hi, double lo, int scale) {
    // The widest exponent range, so that cosh near its overflow stays finite.
    const mpfr_exp_t emin = mpfr_get_emin(), emax = mpfr_get_emax();
    mpfr_set_emin(mpfr_get_emin_min());
    mpfr_set_emax(mpfr_get_emax_max());
    mpfr_set_d(m_wx, x, MPFR_RNDN);
    Apply(f, m_wy, m_wx);
    mpfr_set_d(m_wd, hi, MPFR_RNDN);
    mpfr_add_d(m_wd, m_wd, lo, MPFR_RNDN);
    mpfr_mul_2si(m_wd, m_wd, scale, MPFR_RNDN);
    mpfr_sub(m_wd, m_wd, m_wy, MPFR_RNDN);
    mpfr_div(m_wd, m_wd, m_wy, MPFR_RNDN);
    const double err = std::fabs(mpfr_get_d(m_wd, MPFR_RNDN));
    mpfr_set_emin(emin);
    mpfr_set_emax(emax);
    return err;
  }

 private:
  static int Apply(Function f, mpfr_ptr y, mpfr_srcptr x) {
    switch (f) {
      case Function::kTanh:
        return mpfr_tanh(y, x, MPFR_RNDN);
      case Function::kCosh:
        return mpfr_cosh(y, x, MPFR_RNDN);
      case Function::kLog:
        break;
    }
    return mpfr_log(y, x, MPFR_RNDN);
  }

  mpfr_t m_x, m_y, m_wx, m_wy, m_wd;
};

inline bool SameBits(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Arguments: half uniform in the bits over every double, half dense where
// the function changes fastest (its fast range, log-uniform over small
// magnitudes, and the ends where it saturates or overflows).
class Arguments {
 public:
  Arguments(Function f, std::uint64_t seed) : m_f(f), m_gen(seed) {}

  double Next() {
    const std::uint64_t pick = m_gen() % 8;
    if (pick < 4) return std::bit_cast<double>(m_gen());
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double u = unit(m_gen);
    const double sign = (m_gen() & 1) != 0 ? -1.0 : 1.0;
    switch (m_f) {
      case Function::kTanh:
        if (pick == 4) return sign * 5.0 * u;
        if (pick == 5) return sign * std::ldexp(1.0 + u, -static_cast<int>(m_gen() % 32));
        if (pick == 6) return sign * (18.0 + 2.0 * u);
        return sign * 20.0 * u;
      case Function::kCosh:
        if (pick == 4) return sign * 30.0 * u;
        if (pick == 5) return sign * std::ldexp(1.0 + u, -static_cast<int>(m_gen() % 30));
        if (pick == 6) return sign * (705.0 + 6.0 * u);
        return sign * 711.0 * u;
      case Function::kLog:
        break;
    }
    if (pick == 4) return 0.5 + 1.5 * u;
    if (pick == 5) return 1.0 + sign * std::ldexp(u, -static_cast<int>(m_gen() % 53));
    if (pick == 6) return std::ldexp(1.0 + u, static_cast<int>(m_gen() % 2098) - 1074);
    return 1e-3 + 1e3 * u;
  }

 private:
  Function m_f;
  std::mt19937_64 m_gen;
};

}  // namespace crtest
