// Linked into a test build of pairfit-mpi only (never into the program
// itself): a replacement of the global operator new under which one process
// of the run cannot allocate its scratch arrays, as when its memory runs out.
//
// On the process whose rank KT_TEST_FAILING_RANK names (the rank as the
// launcher tells it, OMPI_COMM_WORLD_RANK or PMI_RANK), every allocation of
// at least 32 KiB throws std::bad_alloc.  The tests' data are smaller than
// that, and the scratch arrays larger, so the run fails exactly where the
// arrays are allocated.  MPI's own memory does not come from operator new.
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

constexpr std::size_t large_allocation = 32 * 1024;

bool this_process_fails() {
  const char* failing = std::getenv("KT_TEST_FAILING_RANK");
  const char* mine = std::getenv("OMPI_COMM_WORLD_RANK");
  if (mine == nullptr) mine = std::getenv("PMI_RANK");
  return failing != nullptr && mine != nullptr && std::atoi(failing) == std::atoi(mine);
}

}  // namespace

void* operator new(std::size_t size) {
  static const bool fails = this_process_fails();
  if (fails && size >= large_allocation) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
