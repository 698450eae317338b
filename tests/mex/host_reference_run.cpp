// host_reference_run FILE: trains every deliverable on the fixed problem
// through our own host and writes one line per trainer, "name" followed by
// the bits of alpha, bias, kernel_evaluations, primal_objective and
// dual_objective as 16 hex digits each (for cholesky_loo the residuals
// after bias), for the Octave suite to compare with.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "mexhost.h"
#include "tests/mex/trainers.h"
#include "tests/support/fixed_problem.h"

int main(int argc, char** argv) {
  using namespace kt::testing;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  try {
    const FixedProblem p = fixed_problem(fixed_n, fixed_d);
    auto X = mexhost::make_double(static_cast<std::size_t>(p.d), static_cast<std::size_t>(p.n), p.X);
    auto y = mexhost::make_double(static_cast<std::size_t>(p.n), 1, p.y);
    auto scale = mexhost::make_scalar(fixed_kernel_scale);
    auto ridge = mexhost::make_scalar(fixed_ridge);
    auto tol = mexhost::make_scalar(fixed_tol);
    auto budget = mexhost::make_scalar(fixed_cache_budget);
    // cholesky_fit's budget must hold its matrix; the budget changes no bit.
    auto unlimited = mexhost::make_scalar(1e300);
    std::vector<std::string> names;
    for (const Trainer& trainer : trainers()) names.push_back(trainer.name);
    names.push_back("cholesky_fit");
    names.push_back("cholesky_loo");
    for (const std::string& name : names) {
      mexhost::Module module(host_module_path(name));
      const bool direct = name.rfind("cholesky_", 0) == 0;
      const bool residuals = name == "cholesky_loo";
      const mxArray* budget_of_call = direct ? unlimited.get() : budget.get();
      const mexhost::CallResult result =
          mexhost::call(module, residuals ? 7 : 6,
                        {X.get(), y.get(), scale.get(), ridge.get(), tol.get(), budget_of_call});
      std::fprintf(out, "%s", name.c_str());
      const std::vector<int> outputs =
          residuals ? std::vector<int>{0, 1, 2, 4, 5, 6} : std::vector<int>{0, 1, 3, 4, 5};
      for (int k : outputs) {
        for (double v : mexhost::real_values(result.outputs[static_cast<std::size_t>(k)].get())) {
          std::uint64_t bits;
          std::memcpy(&bits, &v, sizeof bits);
          std::fprintf(out, " %016llx", static_cast<unsigned long long>(bits));
        }
      }
      std::fprintf(out, "\n");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "host_reference_run: %s\n", e.what());
    return 1;
  }
  return std::fclose(out) == 0 ? 0 : 1;
}
