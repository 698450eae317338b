// Memory aligned beyond what new gives: std::aligned_alloc, or on Windows
// (whose C library has none) _aligned_malloc, which needs its own free.
#pragma once

#include <cstddef>

namespace kt::platform {

// `size` bytes on a multiple of `alignment` (a power of two), or null.
void* aligned_allocate(std::size_t size, std::size_t alignment);

// Frees what aligned_allocate returned; null is ignored.
void aligned_free(void* memory);

}  // namespace kt::platform
