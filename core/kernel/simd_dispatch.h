// The one dispatch of the vector code: a table of entry points per compiled
// SIMD target (core/kernel/simd_targets.h), built in one place
// (simd_dispatch.cpp), and our own processor check that says which of them
// this processor runs.
//
// The choice of target is a value that travels with the run's data
// (KernelData, KernelExpansion, TrainingProblem): every fast path of a run
// takes its code from the same table, and nothing here keeps a choice of
// its own.  Every target gives the same bits, so the choice only changes
// the speed.
#pragma once

#include <cstdint>

namespace kt {

struct KernelData;
struct KernelExpansion;
struct GradientExtremes;
struct KernelProductPass;

// The target of a run: an index into the compiled targets below, or
// simd_best for the best one that this processor supports.
inline constexpr std::int32_t simd_best = -1;

namespace simd {

// One compiled target's copy of the vector code, by entry point; each does
// what the target-free function of the same name does (kernel_simd.h,
// pair_sweeps.h, prediction.h, kernel_product_simd.h,
// core/factor/factor_simd.h, core/factor/inverse_simd.h, core/factor/nystrom_simd.h).
struct TargetCode {
  const char* name;
  void (*kernel_row)(const KernelData& data, std::int32_t p, std::int32_t first, std::int32_t count,
                     double* out);
  void (*kernel_exp_run)(const double* a, std::int32_t count, double* out);
  GradientExtremes (*update_gradient_and_scan)(double* gradient, double step,
                                               const double* sub_column, const double* add_column,
                                               std::int32_t n, std::int32_t* i_lo,
                                               std::int32_t* i_up, bool* saw_nan);
  void (*subtract_scaled_column)(double* gradient, double step, const double* column,
                                 std::int32_t n);
  std::int32_t (*gain_and_partner)(double* gain, const double* gradient, double g,
                                   const double* column, double ridge, std::int32_t i_first,
                                   std::int32_t n);
  void (*predict_range)(const KernelExpansion& model, const double* Z, const double* z_sq_norms,
                        std::int32_t first, std::int32_t count, double* f);
  void (*factor_solve_rows)(double* a, std::int32_t n, std::int32_t j0, std::int32_t jb,
                            const double* block_rows, std::int32_t r_begin, std::int32_t r_end);
  void (*factor_update_tile)(const double* row_panel, const double* col_panel, std::int32_t kc,
                             double* a, std::int32_t n, std::int32_t first, std::int32_t r0,
                             std::int32_t r1, std::int32_t c0, std::int32_t c1);
  std::int32_t (*factor_tile_rows)();
  std::int32_t (*factor_tile_columns)();
  void (*solve_block_rows)(const double* l, std::int32_t n, std::int32_t j0, std::int32_t jb,
                           double* t, std::int32_t width, double* sums);
  void (*update_inverse_rows)(const double* l_strip, std::int32_t rows, std::int32_t jb,
                              const double* w_block, double* out, std::int32_t n,
                              std::int32_t width, std::int32_t lead);
  void (*kernel_product_rows)(const KernelProductPass& pass, std::int32_t first,
                              std::int32_t count);
  void (*kernel_product_block)(const KernelProductPass& pass, std::int32_t first,
                               std::int32_t count, std::int32_t c0, std::int32_t c1,
                               double* row_out, double* col_acc, std::int64_t side_stride,
                               double* store, bool fill);
  void (*nystrom_old_part)(const double* rows_of_f, std::int32_t k, std::int32_t rows,
                           std::int32_t l, const double* old_part, std::int32_t taken,
                           double* block);
  std::int32_t (*nystrom_pivot_group)();
  void (*nystrom_gram_rows)(const double* factor, std::int32_t k, std::int32_t i0, std::int32_t i1,
                            std::int32_t a_begin, std::int32_t a_end, double* gram);
};

// The compiled targets, best first; the last one runs on every processor of
// the architecture.
std::int32_t target_count();
const char* target_name(std::int32_t target);
bool target_supported(std::int32_t target);  // by this processor (and its OS)

// The best target that this processor supports.
std::int32_t best_target();

// The target called `name` if it is compiled and this processor supports
// it, else simd_best; simd_best for a null name too.  For a front end that
// lets users choose the target by name (a measuring knob).
std::int32_t target_named(const char* name);

// The code of `target`; simd_best, or a target out of range or not supported
// by this processor, gives the best supported target's code, so that no
// choice can run instructions the processor lacks.
const TargetCode& target_code(std::int32_t target);

}  // namespace simd
}  // namespace kt
