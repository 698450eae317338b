// The picture of a grid search: a heat map of a mean score over
// log2(kernel_scale) by log2(ridge), drawn by gnuplot into a PNG file.
#pragma once

#include <string>
#include <vector>

namespace kt::cli {

struct GridPlot {
  std::vector<double> kernel_scales;  // every value above 0
  std::vector<double> ridges;         // every value above 0
  // scores[i * ridges.size() + j] for kernel_scales[i] and ridges[j]; NaN
  // leaves its cell blank.
  std::vector<double> scores;
  std::string score_name;  // e.g. "mean 5-fold accuracy"
  std::string title;
  std::size_t best = 0;  // the cell to mark
  bool has_best = false;
};

// The gnuplot script that draws `plot` into `png_path`.
std::string grid_plot_script(const GridPlot& plot, const std::string& png_path);

// Whether a gnuplot program can be run (it is looked up on PATH).
bool gnuplot_available();

// Reserves the output: a temporary file beside `png_path`, so that an
// output that cannot be written is found before the grid runs.  Its name is
// returned through `temporary`.
bool reserve_plot_file(const std::string& png_path, std::string& temporary, std::string& error);

// Runs gnuplot on the script into `temporary` and renames it over
// `png_path`; on failure removes it and leaves `png_path` as it was.
bool draw_grid_plot(const GridPlot& plot, const std::string& temporary, const std::string& png_path,
                    std::string& error);

}  // namespace kt::cli
