// A line plot of one curve as a standalone SVG document: axes with ticks at
// round values (1, 2 or 5 times a power of ten), tick labels, axis labels and
// a title. Points whose x or y is not finite are left out and break the line
// there; a range of a single value is widened so that the curve sits in the
// middle. Labels are escaped, so any text may be passed.
#pragma once

#include <string>
#include <vector>

namespace qenn_tool {

struct Plot {
  std::string title;
  std::string xLabel;
  std::string yLabel;
  std::vector<double> x;  // as many as y
  std::vector<double> y;
};

// The whole document, ending with a newline.
std::string RenderSvg(const Plot& plot);

// Round tick positions covering [lo, hi] (lo <= hi, both finite): the step
// is 1, 2 or 5 times a power of ten, chosen for about `target` intervals,
// and the first and last ticks enclose the range.
std::vector<double> NiceTicks(double lo, double hi, int target);

}  // namespace qenn_tool
