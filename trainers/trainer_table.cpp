#include "trainers/trainer_table.h"

#include "trainers/cholesky_fit/cholesky_trainer.h"
#include "trainers/krylov_fit/krylov_trainer.h"
#include "trainers/pairfit_maxgain/maxgain_trainer.h"
#include "trainers/pairfit_maxviol/maxviol_trainer.h"

namespace kt {

namespace {

const TrainerDescription* find_in(std::string_view name, const TrainerDescription* const* table,
                                  int count) {
  for (int k = 0; k < count; ++k)
    if (name == table[k]->name) return table[k];
  return nullptr;
}

}  // namespace

const TrainerDescription* find_trainer(std::string_view name) {
  static const TrainerDescription* const table[] = {&maxviol_trainer, &maxgain_trainer,
                                                    &krylov_trainer, &cholesky_trainer};
  return find_in(name, table, 4);
}

const TrainerDescription* find_reference_trainer(std::string_view name) {
  static const TrainerDescription* const table[] = {
      &reference::maxviol_trainer, &reference::maxgain_trainer, &reference::krylov_trainer,
      &reference::cholesky_trainer};
  return find_in(name, table, 4);
}

}  // namespace kt
