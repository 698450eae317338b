// The entry points that every compiled target's copy of the vector code
// defines, declared once: inside each target's namespace by
// core/kernel/simd_per_target.h (so that each definition is checked against
// its declaration), and for every target of the list by
// core/kernel/simd_dispatch.cpp, which puts them into the table.  The
// types match the fields of simd::TargetCode.
#pragma once

#include <cstdint>

namespace kt {
// Declarations without definitions are enough here, because the entries below only name these
// types in their signatures. A file that defines an entry and reads the fields must include the
// full definition itself.
struct KernelData;
// Passed to predict_range_target by const reference, which an incomplete type allows; the results
// go out through the separate pointer f.
struct KernelExpansion;
// The one type here that is returned by value. C++ lets a function with an incomplete return type
// be declared and its address be stored in the table, but defining or calling
// UpdateGradientAndScan needs the complete struct.
struct GradientExtremes;
// Taken by both the rows entry and the block entry, so a change to the struct reaches two
// functions in each target, and they must all be compiled against the same definition.
struct KernelProductPass;
}  // namespace kt

// Expanded inside a namespace nested in kt, hence the leading ::kt:: that ties the struct names to
// the declarations above. Each declaration carries its own semicolon, so a use of the macro needs
// none. A new entry also needs a field in TargetCode and an initializer in KT_TARGET_ROW at the
// same position, since the rows are filled by order. A mix-up usually fails to compile, but
// factor_tile_rows_target, factor_tile_columns_target and nystrom_pivot_group_target share one
// signature, so swapping them there would go unnoticed by the compiler.
#define KT_SIMD_ENTRY_DECLARATIONS                                                                \
  void kernel_row_target(const ::kt::KernelData& data, std::int32_t p, std::int32_t first,        \
                         std::int32_t count, double* out);                                        \
  void kernel_exp_run_target(const double* a, std::int32_t count, double* out);                   \
  ::kt::GradientExtremes UpdateGradientAndScan(                                                   \
      double* gradient, double step, const double* sub, const double* add, std::int32_t n,        \
      std::int32_t* i_lo, std::int32_t* i_up, bool* saw_nan);                                     \
  void SubtractScaledColumn(double* gradient, double step, const double* column, std::int32_t n); \
  std::int32_t GainAndPartner(double* gain, const double* gradient, double g,                     \
                              const double* column, double ridge, std::int32_t i_first,           \
                              std::int32_t n);                                                    \
  void predict_range_target(const ::kt::KernelExpansion& model, const double* Z,                  \
                            const double* z_sq_norms, std::int32_t first, std::int32_t count,     \
                            double* f);                                                           \
  void factor_solve_rows_target(double* a, std::int32_t n, std::int32_t j0, std::int32_t jb,      \
                                const double* block_rows, std::int32_t r_begin,                   \
                                std::int32_t r_end);                                              \
  void factor_update_tile_target(const double* row_panel, const double* col_panel,                \
                                 std::int32_t kc, double* a, std::int32_t n, std::int32_t first,  \
                                 std::int32_t r0, std::int32_t r1, std::int32_t c0,               \
                                 std::int32_t c1);                                                \
  std::int32_t factor_tile_rows_target();                                                         \
  std::int32_t factor_tile_columns_target();                                                      \
  void solve_block_rows_target(const double* l, std::int32_t n, std::int32_t j0, std::int32_t jb, \
                               double* t, std::int32_t width, double* sums);                      \
  void update_inverse_rows_target(const double* l_strip, std::int32_t rows, std::int32_t jb,      \
                                  const double* w_block, double* out, std::int32_t n,             \
                                  std::int32_t width, std::int32_t lead);                         \
  void kernel_product_rows_target(const ::kt::KernelProductPass& pass, std::int32_t first,        \
                                  std::int32_t count);                                            \
  void kernel_product_block_target(const ::kt::KernelProductPass& pass, std::int32_t first,       \
                                   std::int32_t count, std::int32_t c0, std::int32_t c1,          \
                                   double* row_out, double* col_acc, std::int64_t side_stride,    \
                                   double* store, bool fill);                                     \
  void nystrom_old_part_target(const double* rows_of_f, std::int32_t k, std::int32_t rows,        \
                               std::int32_t l, const double* old_part, std::int32_t taken,        \
                               double* block);                                                    \
  std::int32_t nystrom_pivot_group_target();                                                      \
  void nystrom_gram_rows_target(const double* factor, std::int32_t k, std::int32_t i0,            \
                                std::int32_t i1, std::int32_t a_begin, std::int32_t a_end,        \
                                double* gram);
