// Helpers shared by the element tests: layers by kind name, vectors from
// lists, and central differences.
#pragma once

#include <cmath>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <qennrt/elements/CQeLayer.h>
#include <qennrt/elements/CQeRybLayer.h>
#include <qennrt/elements/CQeSigmoidLayer.h>
#include <qennrt/elements/CQeTanhLayer.h>
#include <qennrt/mathla/QeMathLA.h>

namespace elements_test {

inline const char* const kLayerKinds[] = {"CQeLayer", "CQeSigmoidLayer", "CQeTanhLayer",
                                          "CQeRybLayer"};

inline std::unique_ptr<CQeLayer> MakeLayer(const std::string& kind, int n) {
  if (kind == "CQeSigmoidLayer") return std::make_unique<CQeSigmoidLayer>(n);
  if (kind == "CQeTanhLayer") return std::make_unique<CQeTanhLayer>(n);
  if (kind == "CQeRybLayer") return std::make_unique<CQeRybLayer>(n);
  return std::make_unique<CQeLayer>(n);
}

inline QeMathLA::vector<double> Vec(std::initializer_list<double> values) {
  std::vector<double> v(values);
  return QeMathLA::vector<double>(static_cast<int>(v.size()), v.data());
}

inline std::vector<double> ToStd(const QeMathLA::vector<double>& v) {
  std::vector<double> out;
  for (int i = 0; i < v.size; ++i) out.push_back(v[i]);
  return out;
}

inline void Assign(QeMathLA::vector<double>& to, const std::vector<double>& from) {
  for (int i = 0; i < to.size && i < static_cast<int>(from.size()); ++i) to[i] = from[i];
}

// Central difference of f at t = 0 with step h.
inline double CentralDifference(const std::function<double(double)>& f, double h) {
  return (f(h) - f(-h)) / (2.0 * h);
}

// Tolerance for a central difference against an exact derivative.
inline double FdTolerance(double scale) {
  return 1e-6 * std::fmax(1.0, std::fabs(scale));
}

}  // namespace elements_test
