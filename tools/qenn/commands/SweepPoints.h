// The points of a sweep, one rule for the tool and the Python module.
//
// Point i of n from `from` to `to` is from + (to - from) * i / (n - 1),
// computed afresh for each i rather than by adding a step, and the two ends
// are `from` and `to` exactly. A single point is `from`. Inputs not swept
// are held where the caller says, or else at their scaling centres: the
// engineering value the input scaling maps to 0, which for scaling set from
// samples is the samples' mean (0 for an input without scaling).
//
// Each point is one RunUnivariate of a single point, so a dynamic network
// advances one sample a point exactly as a sweep of the library's, and the
// memory a sweep needs does not grow with the number of points.
#pragma once

#include <qennrt/mathla/QeMathLA.h>

class CQeNN;

namespace qenn_tool {

double SweepPoint(double from, double to, long long points, long long i);

// The engineering value input p of net is scaled to 0 at.
double ScalingCentre(CQeNN& net, int p);

// Engineering value of input m in the network's scaled units, as the
// evaluation scales it.
double ScaledInput(CQeNN& net, int m, double value);

// Output k, or d output k / d input m, at the engineering point `at` with
// input m replaced by the engineering value x. out is a one-element scratch
// vector the caller keeps between points.
double SweepValue(CQeNN& net, const QeMathLA::vector<double>& at, int m, int k, bool derivative,
                  double x, QeMathLA::vector<double>& out);

}  // namespace qenn_tool
