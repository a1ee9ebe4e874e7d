/*
 * Draws one curve as a complete SVG document held in a string. RenderSvg finds the range of the
 * finite points, has Widen give it some extent, and lets NiceTicks round it outward; the outermost
 * ticks then become the ends of the axes. Two small functions map data to drawing coordinates, and
 * the grid, the axes, the labels and the curve all use them. Elements are appended back to front,
 * since SVG paints later ones over earlier ones.
 */
#include "io/SvgPlot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace qenn_tool {

namespace {

// The plot area is 530 by 310 units. SVG's y grows downward, so kBottom is the larger number.
constexpr double kWidth = 640.0;
constexpr double kHeight = 420.0;
constexpr double kLeft = 90.0;  // room for the y tick labels and the y label
constexpr double kRight = 620.0;
constexpr double kTop = 40.0;  // room for the title
constexpr double kBottom = 350.0;

// Works character by character, so the '&' of an entity just added is not escaped again. The
// unsigned cast below matters where char is signed: bytes of UTF-8 text from 0x80 up would
// otherwise be negative and turn into spaces.
std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        // Control characters other than tab are not allowed in XML 1.0.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
          out += ' ';
        else
          out += c;
    }
  }
  return out;
}

std::string Coord(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f", v);
  return buffer;
}

// Six significant digits hide rounding left by the tick arithmetic: 3 * 0.1 prints as 0.3. A
// negative zero loses its sign.
std::string TickLabel(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.6g", v);
  std::string s = buffer;
  return s == "-0" ? "0" : s;
}

// lo and hi mean something only once any is true.
struct Range {
  double lo = 0.0;
  double hi = 0.0;
  bool any = false;
};

// Gives a range some width, since the mapping to coordinates divides by it. No points give 0 to 1,
// a constant 0 gives -1 to 1, and a constant 50 gives 45 to 55; fabs keeps lo below hi for
// negative constants too.
void Widen(Range& r) {
  if (!r.any) {
    r.lo = 0.0;
    r.hi = 1.0;
  } else if (r.lo == r.hi) {
    const double pad = r.lo == 0.0 ? 1.0 : std::fabs(r.lo) * 0.1;
    r.lo -= pad;
    r.hi += pad;
  }
}

}  // namespace

// Takes as step the smallest of 1, 2, 5 or 10 times a power of ten that is not below the span
// divided by target, then lists its multiples from at or below lo to at or above hi. For 0.3 to
// 9.7 and target 6 the raw step is about 1.57, the step 2, and the ticks 0, 2, 4, 6, 8, 10. The
// result has at least two ticks, which RenderSvg relies on.
std::vector<double> NiceTicks(double lo, double hi, int target) {
  // Ranges too narrow or too wide for round steps (a span that overflows, or
  // one below the resolution of its own values) get their two ends only.
  auto ends = [&]() -> std::vector<double> {
    if (lo < hi) return {lo, hi};
    return {lo - 1.0, lo + 1.0};
  };
  const double raw = (hi - lo) / std::max(target, 1);
  // Written as a negation so that a NaN also takes this way out, before log10 sees it.
  if (!(raw > 0.0) || !std::isfinite(raw)) return ends();
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  double step = power;
  for (double f : {1.0, 2.0, 5.0, 10.0}) {
    step = f * power;
    if (step >= raw) break;
  }
  const double first = std::floor(lo / step);
  const double last = std::ceil(hi / step);
  // Also bounds the number of ticks, so the conversion to int below cannot overflow.
  if (!std::isfinite(first * step) || !std::isfinite(last * step) || last - first > 100.0 ||
      !(first * step < last * step))
    return ends();
  // Counted by an integer: near 2^53 adding 1.0 to first may not move it.
  std::vector<double> ticks;
  const int count = static_cast<int>(last - first);
  for (int k = 0; k <= count; ++k) {
    const double t = (first + k) * step;
    // Ticks must rise strictly; where rounding makes two neighbours equal, the two ends serve
    // instead.
    if (!ticks.empty() && !(t > ticks.back())) return ends();
    ticks.push_back(t);
  }
  return ticks;
}

std::string RenderSvg(const Plot& plot) {
  // Where the vectors differ in length, the surplus values are ignored.
  const std::size_t n = std::min(plot.x.size(), plot.y.size());
  Range rx, ry;
  for (std::size_t i = 0; i < n; ++i) {
    // A point counts only if both coordinates are finite, the same test the curve uses, so points
    // that are not drawn do not stretch the axes.
    if (!std::isfinite(plot.x[i]) || !std::isfinite(plot.y[i])) continue;
    if (!rx.any) {
      rx = {plot.x[i], plot.x[i], true};
      ry = {plot.y[i], plot.y[i], true};
      continue;
    }
    rx.lo = std::min(rx.lo, plot.x[i]);
    rx.hi = std::max(rx.hi, plot.x[i]);
    ry.lo = std::min(ry.lo, plot.y[i]);
    ry.hi = std::max(ry.hi, plot.y[i]);
  }
  Widen(rx);
  Widen(ry);
  const std::vector<double> xt = NiceTicks(rx.lo, rx.hi, 6);
  const std::vector<double> yt = NiceTicks(ry.lo, ry.hi, 5);
  const double x0 = xt.front(), x1 = xt.back();
  const double y0 = yt.front(), y1 = yt.back();
  // With ticks from 0 to 10, the value 5 lands at 90 + 0.5 * 530 = 355.
  auto px = [&](double v) { return kLeft + (v - x0) / (x1 - x0) * (kRight - kLeft); };
  // Subtracted from the bottom so that larger values lie higher: on an axis from 0 to 10, 0 maps
  // to 350, 5 to 195 and 10 to 40.
  auto py = [&](double v) { return kBottom - (v - y0) / (y1 - y0) * (kBottom - kTop); };

  std::string s;
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Coord(kWidth) + "\" height=\"" +
       Coord(kHeight) + "\" viewBox=\"0 0 " + Coord(kWidth) + " " + Coord(kHeight) + "\">\n";
  s += "<rect x=\"0\" y=\"0\" width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  s += "<text x=\"" + Coord((kLeft + kRight) / 2) +
       "\" y=\"24\" text-anchor=\"middle\" font-family=\"sans-serif\" font-size=\"15\">" +
       Escaped(plot.title) + "</text>\n";

  // Grid and ticks.
  s += "<g stroke=\"#dddddd\" stroke-width=\"1\">\n";
  for (double t : xt)
    s += "<line x1=\"" + Coord(px(t)) + "\" y1=\"" + Coord(kTop) + "\" x2=\"" + Coord(px(t)) +
         "\" y2=\"" + Coord(kBottom) + "\"/>\n";
  for (double t : yt)
    s += "<line x1=\"" + Coord(kLeft) + "\" y1=\"" + Coord(py(t)) + "\" x2=\"" + Coord(kRight) +
         "\" y2=\"" + Coord(py(t)) + "\"/>\n";
  s += "</g>\n";
  s += "<g stroke=\"black\" stroke-width=\"1\">\n";
  s += "<line x1=\"" + Coord(kLeft) + "\" y1=\"" + Coord(kBottom) + "\" x2=\"" + Coord(kRight) +
       "\" y2=\"" + Coord(kBottom) + "\"/>\n";
  s += "<line x1=\"" + Coord(kLeft) + "\" y1=\"" + Coord(kTop) + "\" x2=\"" + Coord(kLeft) +
       "\" y2=\"" + Coord(kBottom) + "\"/>\n";
  for (double t : xt)
    s += "<line x1=\"" + Coord(px(t)) + "\" y1=\"" + Coord(kBottom) + "\" x2=\"" + Coord(px(t)) +
         "\" y2=\"" + Coord(kBottom + 5) + "\"/>\n";
  for (double t : yt)
    s += "<line x1=\"" + Coord(kLeft - 5) + "\" y1=\"" + Coord(py(t)) + "\" x2=\"" + Coord(kLeft) +
         "\" y2=\"" + Coord(py(t)) + "\"/>\n";
  s += "</g>\n";
  s += "<g font-family=\"sans-serif\" font-size=\"11\">\n";
  for (double t : xt)
    s += "<text x=\"" + Coord(px(t)) + "\" y=\"" + Coord(kBottom + 18) +
         "\" text-anchor=\"middle\">" + TickLabel(t) + "</text>\n";
  // Text is placed by its baseline; the 4 units down centre a label roughly on its tick.
  for (double t : yt)
    s += "<text x=\"" + Coord(kLeft - 8) + "\" y=\"" + Coord(py(t) + 4) +
         "\" text-anchor=\"end\">" + TickLabel(t) + "</text>\n";
  s += "</g>\n";
  s += "<text x=\"" + Coord((kLeft + kRight) / 2) + "\" y=\"" + Coord(kHeight - 22) +
       "\" text-anchor=\"middle\" font-family=\"sans-serif\" font-size=\"13\">" +
       Escaped(plot.xLabel) + "</text>\n";
  // Rotated about its own anchor, (18, 195), so the label turns in place and reads upward.
  s += "<text x=\"18\" y=\"" + Coord((kTop + kBottom) / 2) + "\" transform=\"rotate(-90 18 " +
       Coord((kTop + kBottom) / 2) +
       ")\" text-anchor=\"middle\" font-family=\"sans-serif\" font-size=\"13\">" +
       Escaped(plot.yLabel) + "</text>\n";

  // The curve: one polyline a run of finite points; a lone point a dot.
  std::vector<std::size_t> run;
  // Draws the indices gathered so far and empties the list. A point that is not finite thus leaves
  // a gap: finite, NaN, finite, finite gives a dot and a line of two points. An empty run adds
  // nothing, so several gaps in a row do no harm.
  auto flush = [&] {
    if (run.size() == 1) {
      s += "<circle cx=\"" + Coord(px(plot.x[run[0]])) + "\" cy=\"" + Coord(py(plot.y[run[0]])) +
           "\" r=\"2.5\" fill=\"#1f5fbf\"/>\n";
    } else if (run.size() > 1) {
      s += "<polyline fill=\"none\" stroke=\"#1f5fbf\" stroke-width=\"1.5\" points=\"";
      for (std::size_t k = 0; k < run.size(); ++k) {
        if (k > 0) s += ' ';
        s += Coord(px(plot.x[run[k]])) + "," + Coord(py(plot.y[run[k]]));
      }
      s += "\"/>\n";
    }
    run.clear();
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isfinite(plot.x[i]) && std::isfinite(plot.y[i]))
      run.push_back(i);
    else
      flush();
  }
  // The last run ends with the data, not at a gap, so it is still waiting here.
  flush();
  s += "</svg>\n";
  return s;
}

}  // namespace qenn_tool
