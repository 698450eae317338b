// The bits of every trainer and of the predictions on a fixed table of
// problems, printed one line per case, so that a build for another system
// or processor can be compared with this machine's bit for bit
// (tests/cross/compare_bits.cmake runs both and compares the lines).
//
// Each problem is trained by pairfit_maxviol, pairfit_maxgain, krylov_fit,
// cholesky_fit and pcg_fit on every SIMD target compiled and supported here
// and at 1, 2, 3 and 7 threads (the team grains lowered so that small problems use every
// worker), then predicted on new patterns.  A line reads
//
//   CASE target=NAME threads=N HEX
//
// where HEX holds the outputs' bits, 16 hex digits per double.  Every
// target and thread count of one CASE must give the same HEX: the probe
// checks that itself and fails when they differ.  The data are integer
// formulas turned into exact binary fractions, so every machine starts from
// the same bits without parsing or a mathematical library.
//
//   bits_probe              prints the table (exit status 1 on a mismatch)
//   bits_probe --data FILE  writes the CSV data file of the pairfit check
//                           (CRLF line ends, as a Windows editor writes)
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "trainers/cholesky_fit/cholesky_solver.h"
#include "cli/training.h"
#include "core/kernel/kernel_exp.h"
#include "core/kernel/kernel_simd.h"
#include "core/kernel/numeric_core.h"
#include "core/prediction/prediction.h"
#include "core/team/thread_count.h"
#include "io/model_file.h"
#include "io/text_input.h"

namespace {

using kt::io::DataSet;

// A 32-bit linear congruential sequence: the same integers everywhere.
struct Sequence {
  std::uint32_t state;
  std::uint32_t next() {
    state = state * 1664525U + 1013904223U;
    return state;
  }
  // A multiple of 2^-10 in [-1, 1): exact in binary.
  double fraction() { return static_cast<double>(static_cast<std::int32_t>(next() >> 21) - 1024) / 1024.0; }
};

struct Problem {
  const char* name;
  std::int32_t n, d;
  double kernel_scale, ridge, tol;
  std::uint32_t seed;
  std::int32_t distinct;  // patterns repeat after this many (n: none repeats)
};

// Small enough for an emulator, varied enough to reach every path: a single
// pattern, repeated patterns, ridge 0, kernel_scale 0, values that underflow
// to subnormals and to zero, and more features than lanes.
const Problem problems[] = {
    {"single", 1, 1, 0.5, 0.25, 1e-6, 1, 1},
    {"pair", 2, 3, 1.0, 0.125, 1e-6, 2, 2},
    {"small", 13, 2, 0.5, 0.25, 1e-6, 3, 13},
    {"mid", 97, 3, 0.75, 0.05, 1e-3, 4, 97},
    {"wide", 61, 17, 0.0625, 0.1, 1e-6, 5, 61},
    {"repeats", 40, 2, 2.0, 0.01, 1e-3, 6, 9},
    {"ridge0", 12, 2, 4.0, 0.0, 1e-3, 7, 12},
    {"scale0", 20, 2, 0.0, 0.5, 1e-6, 8, 20},
    {"far", 50, 4, 300.0, 0.05, 1e-6, 9, 50},
};

DataSet make_data(const Problem& p) {
  DataSet data;
  data.d = p.d;
  data.n = p.n;
  data.has_targets = true;
  Sequence s{p.seed};
  for (std::int32_t j = 0; j < p.distinct; ++j)
    for (std::int32_t k = 0; k < p.d; ++k) data.X.push_back(s.fraction());
  for (std::int32_t j = p.distinct; j < p.n; ++j)
    for (std::int32_t k = 0; k < p.d; ++k) data.X.push_back(data.X[(j % p.distinct) * p.d + k]);
  for (std::int32_t j = 0; j < p.n; ++j) {
    // A smooth target (a product of the first two features) plus noise.
    const double a = data.X[j * p.d];
    const double b = p.d > 1 ? data.X[j * p.d + 1] : 0.5;
    data.y.push_back(a * b + s.fraction() / 16.0);
  }
  return data;
}

// m new patterns of d features.
std::vector<double> new_patterns(std::int32_t d, std::int32_t m, std::uint32_t seed) {
  Sequence s{seed * 7919U};
  std::vector<double> Z;
  for (std::int64_t k = 0; k < std::int64_t{m} * d; ++k) Z.push_back(s.fraction() * 1.25);
  return Z;
}

void append_bits(std::string& out, double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, bits);
  out += text;
}

void append_bits(std::string& out, const std::vector<double>& values) {
  for (const double v : values) append_bits(out, v);
}

// FNV-1a of a text (the model file), as 16 hex digits.
std::string text_hash(const std::string& text) {
  std::uint64_t h = 14695981039346656037ULL;
  for (const unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
  char out[17];
  std::snprintf(out, sizeof out, "%016" PRIx64, h);
  return out;
}

// The lines of one target and thread count; CASE -> HEX.
using Lines = std::map<std::string, std::string>;

// Teams on every problem: a chunk of 4 patterns, 16 reduced entries, a
// product value.
kt::TeamGrains small_grains() {
  kt::TeamGrains grains;
  grains.pair_patterns = 4;
  grains.reduced_entries = 16;
  grains.product_values = 1;
  return grains;
}

std::string train_case(const DataSet& data, const Problem& p, const std::string& trainer,
                       double cache_budget, std::int32_t threads, std::int32_t target) {
  kt::io::TrainSettings settings;
  settings.grains = small_grains();
  settings.simd_target = target;
  settings.trainer = trainer;
  settings.kernel_scale = p.kernel_scale;
  settings.ridge = p.ridge;
  settings.tol = p.tol;
  settings.cache_budget = cache_budget;
  settings.threads = threads;
  const kt::cli::TrainOutcome outcome = kt::cli::train_model(data, settings);
  if (!outcome.model) return "error:" + outcome.error;
  const kt::io::Model& model = *outcome.model;
  std::string hex;
  append_bits(hex, model.alpha);
  append_bits(hex, model.bias);
  append_bits(hex, outcome.kernel_evaluations);
  append_bits(hex, outcome.primal_objective);
  append_bits(hex, outcome.dual_objective);
  // The model file as pairfit writes it, and what reading it back gives.
  const std::string file = kt::io::format_model(model);
  hex += " file=" + text_hash(file);
  const kt::io::ModelResult read = kt::io::parse_model(file, "probe");
  if (!read.model) return "error:" + read.error;
  std::string reread;
  append_bits(reread, read.model->alpha);
  append_bits(reread, read.model->bias);
  hex += reread == hex.substr(0, reread.size()) ? " reread=same" : " reread=DIFFERENT";

  // The trained model's predictions on new patterns, on the fast path at
  // this thread count and on the plain path.
  const std::int32_t m = 37;
  const std::vector<double> Z = new_patterns(p.d, m, p.seed);
  std::vector<double> z_sq(m), sq(static_cast<std::size_t>(p.n)), fast(m), plain(m);
  kt::compute_sq_norms(Z.data(), p.d, m, z_sq.data());
  kt::compute_sq_norms(model.X.data(), p.d, p.n, sq.data());
  const kt::KernelExpansion expansion{
      model.X.data(), sq.data(), model.alpha.data(), p.d, p.n, p.kernel_scale, model.bias, target};
  kt::predict_patterns(expansion, Z.data(), m, z_sq.data(), fast.data(), threads, 1);
  kt::predict_patterns_reference(expansion, Z.data(), m, z_sq.data(), plain.data());
  hex += " predict=";
  append_bits(hex, fast);
  if (fast != plain) {
    hex += " plain=";
    append_bits(hex, plain);
  }
  return hex;
}

// kernel_exp on a sweep of arguments: the whole range from 0 to past the
// underflow to zero, in steps that are not round, plus the edge values.
std::string kernel_exp_case(bool vectorised, std::int32_t target) {
  std::vector<double> a;
  for (double x = 0.0; x < 760.0; x += 0.0371) a.push_back(x);
  for (double x : {-0.0, 1e-300, 4.9e-324, 708.39641853226408, 708.39641853226412, 744.44007192138122,
                   745.13321910194110, 745.1332191019412, 1e308})
    a.push_back(x);
  std::vector<double> out(a.size());
  if (vectorised) {
    kt::kernel_exp_run(a.data(), static_cast<std::int32_t>(a.size()), out.data(), target);
  } else {
    for (std::size_t k = 0; k < a.size(); ++k) out[k] = kt::kernel_exp(a[k]);
  }
  std::string hex;
  append_bits(hex, out);
  return "count=" + std::to_string(a.size()) + " hash=" + text_hash(hex);
}

Lines probe_lines(std::int32_t threads, std::int32_t target) {
  Lines lines;
  lines["kernel_exp/scalar"] = kernel_exp_case(false, target);
  lines["kernel_exp/run"] = kernel_exp_case(true, target);
  for (const Problem& p : problems) {
    const DataSet data = make_data(p);
    const double full_cache = 4.0 * p.n * p.n;
    const double three_columns = 4.0 * p.n * 3;
    for (const char* trainer :
         {"pairfit_maxviol", "pairfit_maxgain", "krylov_fit", "cholesky_fit", "pcg_fit"}) {
      const std::string name = std::string(trainer) + "/" + p.name;
      if (std::string(trainer) == "pcg_fit") {
        // A preconditioner of full rank, and of rank 3 (or n when smaller).
        lines[name + "/full_rank"] = train_case(data, p, trainer, 8.0 * p.n * p.n, threads, target);
        lines[name + "/rank3"] = train_case(data, p, trainer, 8.0 * p.n * 3, threads, target);
      } else if (std::string(trainer) == "cholesky_fit") {
        // The budget that holds its matrix, exactly.
        const double matrix = kt::cholesky_workspace_bytes(p.n);
        lines[name] = train_case(data, p, trainer, matrix, threads, target);
      } else if (std::string(trainer) == "krylov_fit") {
        if (p.n >= 2) lines[name] = train_case(data, p, trainer, full_cache, threads, target);
      } else {
        lines[name + "/full_cache"] = train_case(data, p, trainer, full_cache, threads, target);
        lines[name + "/three_columns"] =
            train_case(data, p, trainer, three_columns, threads, target);
      }
    }
  }
  return lines;
}

int write_data_file(const char* path) {
  std::ofstream out(path, std::ios::binary);
  const Problem& p = problems[3];
  const DataSet data = make_data(p);
  char text[32];
  for (std::int32_t j = 0; j < data.n; ++j) {
    for (std::int32_t k = 0; k < data.d; ++k) {
      std::snprintf(text, sizeof text, "%.17g,", data.X[j * data.d + k]);
      out << text;
    }
    std::snprintf(text, sizeof text, "%.17g\r\n", data.y[j]);
    out << text;
  }
  return out.good() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--data") == 0) return write_data_file(argv[2]);
  if (argc != 1) {
    std::fprintf(stderr, "usage: bits_probe [--data FILE]\n");
    return 2;
  }
  Lines first;
  bool same = true;
  for (std::int32_t t = 0; t < kt::simd::target_count(); ++t) {
    if (!kt::simd::target_supported(t)) continue;
    for (const std::int32_t threads : {1, 2, 3, 7}) {
      const Lines lines = probe_lines(threads, t);
      for (const auto& [name, hex] : lines) {
        std::printf("%s target=%s threads=%d %s\n", name.c_str(), kt::simd::target_name(t),
                    static_cast<int>(threads), hex.c_str());
        if (hex.rfind("error:", 0) == 0 || hex.find("DIFFERENT") != std::string::npos) same = false;
      }
      if (first.empty()) {
        first = lines;
      } else if (lines != first) {
        std::fprintf(stderr, "bits_probe: target %s at %d threads differs from the first run\n",
                     kt::simd::target_name(t), static_cast<int>(threads));
        same = false;
      }
    }
  }
  return same ? 0 : 1;
}
