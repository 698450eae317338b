/*
 * Looks up trainer descriptions by exact name and makes the "auto" choice from the pattern count
 * and the memory allowed. Lookups scan a fixed table and return a pointer to the trainer's own
 * description, so callers have nothing to free.
 */
#include "trainers/trainer_table.h"

#include "platform/memory.h"
#include "trainers/cholesky_fit/cholesky_trainer.h"
#include "trainers/krylov_fit/krylov_trainer.h"
#include "trainers/pairfit_maxgain/maxgain_trainer.h"
#include "trainers/pairfit_maxviol/maxviol_trainer.h"
#include "trainers/pcg_fit/pcg_trainer.h"

namespace kt {

namespace {

// Needs trainer_count entries: a shorter list would still compile, but its tail would be null
// pointers that the lookups dereference.
const TrainerDescription* const table[trainer_count] = {
    &maxviol_trainer, &maxgain_trainer, &krylov_trainer, &cholesky_trainer, &pcg_trainer};

const TrainerDescription* const reference_table[trainer_count] = {
    &reference::maxviol_trainer, &reference::maxgain_trainer, &reference::krylov_trainer,
    &reference::cholesky_trainer, &reference::pcg_trainer};

const TrainerDescription* find_in(std::string_view name,
                                  const TrainerDescription* const* trainers) {
  for (int k = 0; k < trainer_count; ++k)
    if (name == trainers[k]->name) return trainers[k];
  return nullptr;
}

}  // namespace

const TrainerDescription* find_trainer(std::string_view name) { return find_in(name, table); }

const TrainerDescription* find_reference_trainer(std::string_view name) {
  return find_in(name, reference_table);
}

const TrainerDescription* find_trainer_by_short_name(std::string_view short_name) {
  for (const TrainerDescription* trainer : table)
    if (short_name == trainer->short_name) return trainer;
  return nullptr;
}

const TrainerDescription* const* all_trainers() { return table; }

// At n = 20000 the answer is pcg_trainer whatever the memory. At 5000 it is cholesky_trainer
// unless its budget is refused, then pcg_trainer; at 999 a refusal gives maxgain_trainer.
const TrainerDescription& auto_trainer(std::int32_t n, double memory_bytes) {
  // The refusal looks at n alone.
  const TrainingProblem sized{
      .X = nullptr, .y = nullptr, .d = 0, .n = n, .kernel_scale = 0.0, .ridge = 0.0, .tol = 0.0};
  if (n >= auto_pcg_over_cholesky_patterns) return pcg_trainer;
  const double budget = cholesky_trainer.cache_budget_of_memory(memory_bytes);
  // sized has null X and y, so cholesky_trainer's refusal must not come to read them.
  if (refusal_of(cholesky_trainer, sized, budget).stop != TrainingStop::refused)
    return cholesky_trainer;
  return n >= auto_pcg_min_patterns ? pcg_trainer : maxgain_trainer;
}

double default_memory_allowance() {
  const double physical = platform::physical_memory_bytes();
  // A reading of 0 or less counts as unknown and gives the fallback.
  return physical > 0.0 ? physical * default_memory_share : fallback_memory_allowance;
}

}  // namespace kt
