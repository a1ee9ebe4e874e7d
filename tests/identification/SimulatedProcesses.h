// Simulated processes for the identification tests, and what the tests
// measure on an identified network: free-run error, steady-state gain and
// dominant time constant of the linearisation.
//
// Inputs are steps: a level drawn uniformly within the range, held for a
// number of samples drawn from [minHold, maxHold], from a seeded generator,
// so a case is the same data on every run. A process starts in the steady
// state of its first input.
#pragma once

#include <control/CQeLinearization.h>
#include <control/CQeStateSpace.h>
#include <control/CQeStateSpaceWorkspace.h>
#include <ident/CQeNarxData.h>
#include <ident/CQeSplitMix64.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <vector>

namespace identtest {

// One step of a single-input single-output process: the next output from
// the past outputs (newest first) and the past inputs (newest first, u(t-1)
// first), both as long as the process needs.
using ProcessStep =
    std::function<double(const std::vector<double>& pastY, const std::vector<double>& pastU)>;

struct Process {
  ProcessStep step;
  int orderY = 1;                              // past outputs the step reads
  int orderU = 1;                              // past inputs the step reads
  std::function<double(double)> steadyOutput;  // y at rest for a constant u
};

struct Excitation {
  double low = -1.0;
  double high = 1.0;
  int minHold = 3;
  int maxHold = 30;
};

inline std::vector<double> StepInputs(int rows, const Excitation& e, std::uint64_t seed) {
  CQeSplitMix64 gen(seed);
  std::vector<double> u;
  while (static_cast<int>(u.size()) < rows) {
    const double level = gen.Uniform(e.low, e.high);
    const int hold =
        e.minHold +
        static_cast<int>(gen.Next() % static_cast<std::uint64_t>(e.maxHold - e.minHold + 1));
    for (int k = 0; k < hold && static_cast<int>(u.size()) < rows; ++k) u.push_back(level);
  }
  return u;
}

// y(t) for the inputs u, from the steady state of u(0).
inline std::vector<double> Run(const Process& p, const std::vector<double>& u) {
  std::vector<double> pastY(static_cast<std::size_t>(p.orderY), p.steadyOutput(u[0]));
  std::vector<double> pastU(static_cast<std::size_t>(p.orderU), u[0]);
  std::vector<double> y;
  for (double ut : u) {
    // Every process reads u(t-1) onwards: u(t) joins the history after y(t).
    const double yt = p.step(pastY, pastU);
    y.push_back(yt);
    pastY.insert(pastY.begin(), yt);
    pastY.pop_back();
    pastU.insert(pastU.begin(), ut);
    pastU.pop_back();
  }
  return y;
}

inline CQeNarxData Data(const std::vector<double>& u, const std::vector<double>& y) {
  CQeNarxData d;
  d.inputs = 1;
  d.outputs = 1;
  d.u = u;
  d.y = y;
  return d;
}

inline double StandardDeviation(const std::vector<double>& v) {
  double mean = 0.0;
  for (double a : v) mean += a;
  mean /= static_cast<double>(v.size());
  double s = 0.0;
  for (double a : v) s += (a - mean) * (a - mean);
  return std::sqrt(s / static_cast<double>(v.size()));
}

inline double RmsDifference(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) s += (a[k] - b[k]) * (a[k] - b[k]);
  return std::sqrt(s / static_cast<double>(a.size()));
}

// The roots of the characteristic polynomial of the n x n row-major matrix
// a (Faddeev-LeVerrier for the coefficients, Durand-Kerner for the roots):
// enough for the few states of the models here.
inline std::vector<std::complex<double>> Eigenvalues(const std::vector<double>& a, int n) {
  // det(zI - A) = z^n + c[1] z^(n-1) + ... + c[n].
  std::vector<double> c(static_cast<std::size_t>(n + 1), 0.0);
  c[0] = 1.0;
  std::vector<double> m(a.size(), 0.0), am(a.size());
  for (int k = 1; k <= n; ++k) {
    // M_k = A M_(k-1) + c[k-1] I, c[k] = -trace(A M_k) / k.
    std::vector<double> next(a.size(), 0.0);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        double s = 0.0;
        for (int l = 0; l < n; ++l) s += a[i * n + l] * m[l * n + j];
        next[i * n + j] = s + (i == j ? c[k - 1] : 0.0);
      }
    m = next;
    double trace = 0.0;
    for (int i = 0; i < n; ++i) {
      double s = 0.0;
      for (int l = 0; l < n; ++l) s += a[i * n + l] * m[l * n + i];
      trace += s;
    }
    c[k] = -trace / k;
  }
  std::vector<std::complex<double>> z(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) z[i] = std::pow(std::complex<double>(0.4, 0.9), i);
  for (int iter = 0; iter < 2000; ++iter) {
    for (int i = 0; i < n; ++i) {
      std::complex<double> p = 1.0;
      for (int k = 1; k <= n; ++k) p = p * z[i] + c[k];
      std::complex<double> q = 1.0;
      for (int j = 0; j < n; ++j)
        if (j != i) q *= z[i] - z[j];
      z[i] -= p / q;
    }
  }
  return z;
}

// The dominant time constant, in samples, of the network's linearisation at
// the steady state of u: -1 / ln of the largest eigenvalue modulus of A.
inline double DominantTimeConstant(const CQeLinearization& lin) {
  double rho = 0.0;
  for (const std::complex<double>& z : Eigenvalues(lin.A, lin.nx)) rho = std::max(rho, std::abs(z));
  return -1.0 / std::log(rho);
}

}  // namespace identtest
