// The table by name: the short names, each description's conversion of a
// memory size (the table that every front end's test shares), the choice
// that "auto" makes and the default allowance.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "io/numbers.h"
#include "platform/memory.h"
#include "tests/support/memory_sizes.h"
#include "trainers/cholesky_fit/cholesky_solver.h"
#include "trainers/trainer_table.h"

namespace kt {
namespace {

TEST(TrainerTable, EachShortNameFindsItsDescriptionAndAutoIsNoTrainer) {
  for (int k = 0; k < trainer_count; ++k) {
    const TrainerDescription* trainer = all_trainers()[k];
    EXPECT_EQ(find_trainer_by_short_name(trainer->short_name), trainer) << trainer->name;
    EXPECT_EQ(find_trainer(trainer->name), trainer) << trainer->short_name;
    // Its reference loops are the same trainer's, not the fast ones.
    const TrainerDescription* reference = find_reference_trainer(trainer->name);
    ASSERT_NE(reference, nullptr) << trainer->name;
    EXPECT_STREQ(reference->name, trainer->name);
    EXPECT_NE(reference, trainer) << trainer->name;
  }
  EXPECT_EQ(find_trainer_by_short_name(auto_trainer_name), nullptr);
  EXPECT_EQ(find_trainer_by_short_name("pairfit_maxviol"), nullptr);
}

TEST(TrainerTable, EachDescriptionTurnsAMemorySizeIntoTheBudgetOfTheSharedTable) {
  const auto rows = testing::read_memory_sizes(KT_MEMORY_SIZES);
  ASSERT_FALSE(rows.empty());
  for (const testing::MemorySize& row : rows) {
    const TrainerDescription* trainer = find_trainer_by_short_name(row.trainer);
    ASSERT_NE(trainer, nullptr) << row.trainer;
    const std::optional<double> bytes = io::parse_memory_size(row.memory);
    ASSERT_TRUE(bytes) << row.memory;
    EXPECT_EQ(trainer->cache_budget_of_memory(*bytes), row.cache_budget)
        << row.trainer << " " << row.memory;
  }
}

// cholesky_fit exactly where its matrix and factor fit, below
// auto_pcg_over_cholesky_patterns; from one byte less on, pcg_fit from
// auto_pcg_min_patterns patterns and pairfit_maxgain below; pcg_fit from
// auto_pcg_over_cholesky_patterns on whatever the memory; and the choice at
// the sizes the docs name, in half of a 24 GiB machine.
TEST(TrainerTable, AutoTakesCholeskyWhereItsMatrixFitsAndPcgOrMaxgainElsewhere) {
  struct Case {
    std::int32_t n;
    double memory;
    const char* chosen;
  };
  const double half_of_24_gib = 12.0 * 1024 * 1024 * 1024;
  const Case cases[] = {
      {1, cholesky_workspace_bytes(1), "cholesky_fit"},
      {300, cholesky_workspace_bytes(300), "cholesky_fit"},
      {300, cholesky_workspace_bytes(300) - 1.0, "pairfit_maxgain"},
      {300, 0.0, "pairfit_maxgain"},
      {999, cholesky_workspace_bytes(999) - 1.0, "pairfit_maxgain"},
      {1000, cholesky_workspace_bytes(1000) - 1.0, "pcg_fit"},
      {1000, 0.0, "pcg_fit"},
      {1000, half_of_24_gib, "cholesky_fit"},
      {5000, half_of_24_gib, "cholesky_fit"},
      {19999, half_of_24_gib, "cholesky_fit"},
      {20000, half_of_24_gib, "pcg_fit"},  // where pcg_fit overtakes the factor
      {20000, 0.0, "pcg_fit"},
      {50000, half_of_24_gib, "pcg_fit"},
  };
  for (const Case& c : cases)
    EXPECT_STREQ(auto_trainer(c.n, c.memory).name, c.chosen) << c.n << " in " << c.memory;
}

TEST(TrainerTable, TheDefaultAllowanceIsHalfThePhysicalMemory) {
  const double physical = platform::physical_memory_bytes();
  ASSERT_GT(physical, 0.0) << "every supported system tells its physical memory";
  EXPECT_EQ(default_memory_allowance(), physical * default_memory_share);
  EXPECT_EQ(default_memory_share, 0.5);
}

}  // namespace
}  // namespace kt
