/*
 * Places the points of a sweep and evaluates a network at one of them, turning engineering values
 * into scaled ones and back through the network's own input multipliers and biases.
 */
#include "commands/SweepPoints.h"

#include <qennrt/network/CQeNN.h>

namespace qenn_tool {

double SweepPoint(double from, double to, long long points, long long i) {
  if (i <= 0 || points < 2) return from;
  if (i >= points - 1) return to;
  // With from 0, to 10 and 5 points, i = 1 gives 0 + 10 * 1 / 4 = 2.5.
  return from + (to - from) * static_cast<double>(i) / static_cast<double>(points - 1);
}

double ScalingCentre(CQeNN& net, int p) {
  const QeMathLA::vector<double>& mult = net.GetInScaleMult();
  const QeMathLA::vector<double>& bias = net.GetInScaleBias();
  if (mult.size < 1) return 0.0;
  const double a = p < mult.size ? mult[p] : 1.0;
  const double b = p < bias.size ? bias[p] : 0.0;
  // + 0.0: a centre of zero prints as 0, not -0.
  return a != 0.0 ? -b / a + 0.0 : 0.0;
}

double ScaledInput(CQeNN& net, int m, double value) {
  const QeMathLA::vector<double>& mult = net.GetInScaleMult();
  if (mult.size < 1) return value;
  const QeMathLA::vector<double>& bias = net.GetInScaleBias();
  if (m < mult.size) value = value * mult[m];
  if (m < bias.size) value = value + bias[m];
  return value;
}

double SweepValue(CQeNN& net, const QeMathLA::vector<double>& at, int m, int k, bool derivative,
                  double x, QeMathLA::vector<double>& out) {
  // Only the swept input is scaled here; at goes in as engineering values.
  const double s = ScaledInput(net, m, x);
  net.RunUnivariate(at, out, m, k, derivative, s, s, 1);
  return out[0];
}

}  // namespace qenn_tool
