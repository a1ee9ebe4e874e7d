// The long check of the correctly rounded functions: N arguments a function
// (the first argument, 10^7 by default) from the quick suite's
// distributions, half uniform in the bits and half dense where each
// function changes fastest, each compared bit for bit with MPFR. Prints the
// count checked, the mismatches, how many arguments the quick stages'
// rounding tests passed on, how many the double-double rounding test sent to
// the exact path, with the first few of those (the
// source of the quick suite's hard cases). Exits 1 on any mismatch.
#include <qennrt/mathla/QeCorrectlyRounded.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "CorrectlyRoundedReference.h"

namespace {

using crtest::Evaluate;
using crtest::Function;
namespace Parts = QeMathLA::CorrectlyRoundedParts;

bool SentToExact(Function f, double x) {
  double hi = 0, lo = 0;
  int scale = 0;
  switch (f) {
    case Function::kTanh:
      return Parts::TanhFast(x, hi, lo) && !Parts::RoundingTestPasses(hi, lo, Parts::TanhBound());
    case Function::kCosh:
      return Parts::CoshFast(x, hi, lo, scale) &&
             !Parts::RoundingTestPasses(hi, lo, Parts::CoshBound());
    case Function::kLog:
      break;
  }
  double nearOne = 0.0;
  if (Parts::LogNearOne(x, nearOne)) return false;  // decided before the double-double stage
  return Parts::LogFast(x, hi, lo) && !Parts::RoundingTestPasses(hi, lo, Parts::LogBound());
}

bool PastQuick(Function f, double x) {
  double hi = 0, lo = 0;
  int scale = 0;
  if (f == Function::kTanh) return Parts::TanhQuick(x, hi, lo) && !Parts::TanhQuickDecides(x);
  if (f == Function::kCosh)
    return Parts::CoshQuick(x, hi, lo, scale) && !Parts::CoshQuickDecides(x);
  double bound = 0;
  return f == Function::kLog && Parts::LogQuick(x, hi, lo, bound) && !Parts::LogQuickDecides(x);
}

}  // namespace

int main(int argc, char** argv) {
  const long perFunction = argc > 1 ? std::atol(argv[1]) : 10000000L;
  const unsigned threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  bool failed = false;
  for (Function f : {Function::kTanh, Function::kCosh, Function::kLog}) {
    std::atomic<long> mismatches{0}, exact{0}, pastQuick{0};
    std::mutex printing;
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        crtest::Reference ref;
        crtest::Arguments gen(f, 0x5eed0000u + 97u * t + static_cast<unsigned>(f));
        const long share = perFunction / threads + (t < perFunction % threads ? 1 : 0);
        long shown = 0;
        for (long i = 0; i < share; ++i) {
          const double x = gen.Next();
          const double got = Evaluate(f, x);
          const double want = ref.Rounded(f, x);
          if (!crtest::SameBits(got, want)) {
            ++mismatches;
            const std::lock_guard<std::mutex> lock(printing);
            std::printf("MISMATCH %s(%a) = %a, MPFR %a\n", crtest::Name(f), x, got, want);
          }
          if (PastQuick(f, x)) ++pastQuick;
          if (SentToExact(f, x)) {
            ++exact;
            if (shown++ < 3) {
              const std::lock_guard<std::mutex> lock(printing);
              std::printf("  exact path: %s(%a)\n", crtest::Name(f), x);
            }
          }
        }
      });
    }
    for (std::thread& th : pool) th.join();
    std::printf("%s: %ld checked against MPFR, %ld mismatches, %ld decided by the exact path\n",
                crtest::Name(f), perFunction, mismatches.load(), exact.load());
    std::printf("%s: %ld passed on by the quick rounding test to the double-double one\n",
                crtest::Name(f), pastQuick.load());
    std::fflush(stdout);
    failed = failed || mismatches.load() != 0;
  }
  return failed ? 1 : 0;
}
