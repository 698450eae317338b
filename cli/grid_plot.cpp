/*
 * Turns a grid of scores into a gnuplot script and has gnuplot draw it into a PNG file. The script
 * carries its own data: grid_plot_script writes one line per scored cell into an inline block, so
 * gnuplot needs no second input file. A caller first gets a temporary file from reserve_plot_file,
 * then passes that name to draw_grid_plot, which lets gnuplot write there and renames the result
 * over the final path. No state is kept between the calls, so the caller holds the temporary name
 * in the meantime.
 */
#include "cli/grid_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/child_process.h"
#include "platform/files.h"

namespace kt::cli {

namespace {

// A gnuplot string in single quotes, where '' stands for one quote.
std::string quoted(const std::string& text) {
  // Single-quoted gnuplot strings know no backslash escapes, so doubling the quote is enough: it's
  // becomes 'it''s'. A line break would end the command in the middle of the string, hence the
  // space.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "''";
    else if (c == '\n' || c == '\r')
      out += ' ';
    else
      out += c;
  }
  return out + "'";
}

// Cell edges of one axis: halfway to the neighbouring values in sorted
// order, half a step beyond the outer ones (0.5 for a single value).
struct Edges {
  double low, high;
};

// `value` must be one of `logs`, which also rules out an empty list; the lookup below relies on
// it. For logs 0, 1, 3 the value 1 gets the edges 0.5 and 2, the value 0 gets -0.5 and 0.5, and
// the value 3 gets 2 and 4.
Edges cell_edges(const std::vector<double>& logs, double value) {
  std::vector<double> sorted = logs;
  std::sort(sorted.begin(), sorted.end());
  // Repeated grid values would otherwise give a step of 0 and a cell without width.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  const std::size_t k = static_cast<std::size_t>(
      std::lower_bound(sorted.begin(), sorted.end(), value) - sorted.begin());
  const std::size_t last = sorted.size() - 1;
  const double step_below =
      k > 0 ? sorted[k] - sorted[k - 1] : (last > 0 ? sorted[1] - sorted[0] : 1.0);
  const double step_above =
      k < last ? sorted[k + 1] - sorted[k] : (last > 0 ? sorted[last] - sorted[last - 1] : 1.0);
  return {value - step_below / 2.0, value + step_above / 2.0};
}

std::vector<double> log2_of(const std::vector<double>& values) {
  std::vector<double> logs;
  for (double v : values) logs.push_back(std::log2(v));
  return logs;
}

// `pattern` must take exactly one double. A %.17g number needs at most 24 characters, so the
// buffer has room for it and a separator.
std::string format(const char* pattern, double a) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, a);
  return buffer;
}

}  // namespace

std::string grid_plot_script(const GridPlot& plot, const std::string& png_path) {
  const std::vector<double> xs = log2_of(plot.kernel_scales);
  const std::vector<double> ys = log2_of(plot.ridges);
  const std::size_t cols = plot.ridges.size();
  std::string data, best;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const Edges ex = cell_edges(xs, xs[i]);
    for (std::size_t j = 0; j < cols; ++j) {
      const double score = plot.scores[i * cols + j];
      // A skipped cell gets neither a rectangle nor a label, and no mark even if it is the best
      // one.
      if (std::isnan(score)) continue;
      const Edges ey = cell_edges(ys, ys[j]);
      std::string line;
      // This order is what the `using` columns of the plot command count on: centre, x edges, y
      // edges, score. 17 significant digits bring each double back exactly.
      for (double v : {xs[i], ys[j], ex.low, ex.high, ey.low, ey.high, score})
        line += format("%.17g ", v);
      data += line + "\n";
      if (plot.has_best && plot.best == i * cols + j)
        best = format("%.17g ", xs[i]) + format("%.17g\n", ys[j]);
    }
  }
  // A 20 by 20 grid still gets its numbers, a 20 by 21 grid does not.
  const bool labels = xs.size() * cols <= 400;
  // Labels in white on the dark half of the palette, black on the light half.
  double low = 0.0, high = 0.0;
  bool any = false;
  for (double v : plot.scores) {
    if (std::isnan(v)) continue;
    low = any ? std::fmin(low, v) : v;
    high = any ? std::fmax(high, v) : v;
    any = true;
  }
  const std::string middle = format("%.17g", low + (high - low) / 2.0);
  std::string s;
  // noenhanced prints characters such as the underscore in kernel_scale as they are, instead of as
  // a subscript.
  s += "set terminal pngcairo size 900,700 noenhanced font 'Sans,10'\n";
  s += "set output " + quoted(png_path) + "\n";
  s += "set title " + quoted(plot.title) + "\n";
  s += "set xlabel 'log2(kernel_scale)'\nset ylabel 'log2(ridge)'\n";
  s += "set cblabel " + quoted(plot.score_name) + "\n";
  s += "set palette defined (0 '#440154', 1 '#3b528b', 2 '#21918c', 3 '#5ec962', 4 '#fde725')\n";
  s += "set style fill solid 1.0 noborder\nunset key\n";
  // With `fix` the axes end at the outer cell edges rather than at the next tic.
  s += "set tics out\nset autoscale fix\n";
  s += "$cells << EOD\n" + data + "EOD\n";
  // The NaN row keeps the block from being empty when there is no mark; gnuplot draws no point for
  // it.
  s += "$best << EOD\n" + (best.empty() ? std::string("NaN NaN\n") : best) + "EOD\n";
  s += "plot $cells using 1:2:3:4:5:6:7 with boxxyerror fillcolor palette notitle";
  // The two label layers have opposite conditions and print an empty string where theirs fails, so
  // a score appears once. With scores from 0.6 to 0.9 the middle is 0.75: 0.7 is white, 0.75
  // itself black.
  if (labels)
    s += ", \\\n  $cells using 1:2:($7 < " + middle +
         " ? sprintf('%.3g', $7) : '') with labels textcolor rgb 'white' notitle"
         ", \\\n  $cells using 1:2:($7 < " +
         middle + " ? '' : sprintf('%.3g', $7)) with labels textcolor rgb 'black' notitle";
  // Comes last so that the circle lies over the cells and their labels.
  if (plot.has_best)
    s += ", \\\n  $best using 1:2 with points pointtype 6 pointsize 5 linewidth 2 linecolor rgb "
         "'red' "
         "notitle";
  s += "\n";
  return s;
}

bool gnuplot_available() { return platform::program_on_path("gnuplot"); }

bool reserve_plot_file(const std::string& png_path, std::string& temporary, std::string& error) {
  // The temporary file must share the folder of `png_path` for the later rename to stay within one
  // file system. "out/a.png" gives "out", "a.png" gives "." and "/a.png" gives "/".
  const std::size_t slash = png_path.find_last_of(platform::folder_separators);
  const std::string dir =
      slash == std::string::npos ? "." : png_path.substr(0, slash == 0 ? 1 : slash);
  platform::OpenFile file;
  std::string name, reason;
  if (!platform::create_temporary_file(dir + "/.pairfit-plot-", file, name, reason)) {
    error = "cannot write " + png_path + ": " + reason;
    return false;
  }
  // Only the name is needed from here on, since gnuplot opens the file itself. The file stays on
  // disk, and the caller has to draw into it or remove it.
  platform::close_file(file, reason);
  temporary = name;
  return true;
}

bool draw_grid_plot(const GridPlot& plot, const std::string& temporary, const std::string& png_path,
                    std::string& error) {
  // The script names the temporary file, so a failed drawing never touches an existing `png_path`.
  const std::string script = grid_plot_script(plot, temporary);
  const platform::ChildOutcome outcome = platform::run_with_input("gnuplot", script);
  if (outcome != platform::ChildOutcome::succeeded) {
    platform::remove_file(temporary.c_str());
    error = outcome == platform::ChildOutcome::not_started
                ? std::string("cannot run gnuplot for --plot")
                : "gnuplot could not draw " + png_path;
    return false;
  }
  // The temporary file was made readable by its owner alone.
  std::string reason;
  platform::give_default_permissions(temporary, reason);
  if (!platform::replace_file(temporary, png_path, reason)) {
    error = "cannot write " + png_path + ": " + reason;
    platform::remove_file(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace kt::cli
