// The table of memory sizes (tests/support/memory_sizes.csv): a trainer's
// short name, a size as --cache takes it, and the cache_budget that the
// size gives that trainer through every front end.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kt::testing {

struct MemorySize {
  std::string trainer;  // "maxviol", "maxgain", "krylov", "cholesky" or "pcg"
  std::string memory;   // "1M", "5G", "100000"
  double cache_budget;
};

// The rows of the table at `path` (KT_MEMORY_SIZES in the tests), without
// its comments and its header; empty when it cannot be read.
inline std::vector<MemorySize> read_memory_sizes(const std::string& path) {
  std::vector<MemorySize> rows;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#' || line.rfind("trainer,", 0) == 0) continue;
    std::istringstream fields(line);
    MemorySize row;
    std::string budget;
    std::getline(fields, row.trainer, ',');
    std::getline(fields, row.memory, ',');
    std::getline(fields, budget);
    row.cache_budget = std::stod(budget);
    rows.push_back(row);
  }
  return rows;
}

}  // namespace kt::testing
