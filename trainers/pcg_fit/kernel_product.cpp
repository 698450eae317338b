// The drivers of the products of kernel_product.h, free of any SIMD target:
// the blocks of rows and the tiles of the symmetric product shared by the
// team, the looks at the monitor and the sums of the partials; each block
// goes to core's vector code (core/kernel/kernel_product_simd.h) through the
// one dispatch table.  Then the plain reference.
#include "trainers/pcg_fit/kernel_product.h"

#include <atomic>
#include <cstdint>

#include "core/kernel/kernel_product_simd.h"

namespace kt {
namespace {

// Block I of the symmetric product: rows I*B .. min(n, (I+1)*B) - 1.
IndexRange product_block_range(std::int32_t block, std::int32_t n) {
  // The arithmetic is 64-bit because begin + width can pass the int32 range when n is close to its
  // limit. With n = 600 the width is 256, and block 2 is cut short to 512 .. 599.
  const std::int64_t width = symmetric_product_block(n);
  const std::int64_t begin = static_cast<std::int64_t>(block) * width;
  const std::int64_t end = begin + width < n ? begin + width : n;
  return {static_cast<std::int32_t>(begin), static_cast<std::int32_t>(end)};
}

// Rows that a worker computes between two looks at the abandon flag: a
// multiple of every target's tile, so that the blocks do not add partial
// tiles.
constexpr std::int32_t kRowBlock = 64;

// Tile t of the lower triangle, row of blocks after row: (I, J), J <= I.
struct Tile {
  std::int32_t I;
  std::int32_t J;
};

// Peels whole rows of the triangle off t until the rest fits in row I. For t = 4: I = 1 leaves 3,
// I = 2 leaves 1, and 1 <= 2 ends the loop at tile (2, 1).
Tile tile_blocks(std::int64_t t) {
  std::int32_t I = 0;
  while (t > I) t -= ++I;
  return {I, static_cast<std::int32_t>(t)};
}

std::int64_t tile_index(std::int32_t I, std::int32_t J) {
  return static_cast<std::int64_t>(I) * (I + 1) / 2 + J;
}

// Tile t's partials (kernel_product_symmetric); returns the kernel values
// it holds.
std::int64_t compute_tile(const KernelProductPass& pass, double* partials, std::int64_t t,
                          double* stored, bool fill) {
  const std::int32_t n = pass.data.n;
  const std::int64_t length = static_cast<std::int64_t>(symmetric_product_blocks(n)) * n;
  const Tile tile = tile_blocks(t);
  const IndexRange rows = product_block_range(tile.I, n);
  const IndexRange cols = product_block_range(tile.J, n);
  // row_out starts at column J of the partials and is indexed by the absolute row, while col_acc
  // is already moved to the tile's first column. For n = 600, tile (2, 1) has row_out at 600 and
  // col_acc at 1200 + 256.
  double* row_out = partials + static_cast<std::int64_t>(tile.J) * n;
  double* col_acc = partials + static_cast<std::int64_t>(tile.I) * n + cols.begin;
  const bool below = tile.I > tile.J;
  // The column partials are accumulated row after row, so they must start at +0.0 and not at what
  // an earlier product left there. On the diagonal both pointers would address the same block of
  // partials, so that tile passes null and forms its rows' partials alone.
  if (below)
    for (int r = 0; r < pass.sides; ++r)
      for (std::int32_t j = 0; j < cols.end - cols.begin; ++j) col_acc[r * length + j] = 0.0;
  kernel_product_block(pass, rows.begin, rows.end - rows.begin, cols.begin, cols.end, row_out,
                       below ? col_acc : nullptr, length, stored, fill);
  // The count is the tile's size whether its values were computed or read from a store, so reading
  // stored tiles moves the caller's poll count just as computing them does.
  return static_cast<std::int64_t>(rows.end - rows.begin) * (cols.end - cols.begin);
}

}  // namespace

bool kernel_product(const KernelProductPass& pass, Team& team, const RunMonitor* monitor,
                    const RunProgress& progress) {
  const std::int64_t between =
      monitor != nullptr ? monitor->kernel_values_between_polls : std::int64_t{0};
  const std::int64_t n = pass.data.n;
  std::atomic<bool> abandoned{false};
  auto task = [&](int worker) {
    const IndexRange range = team_range(worker, team.size, pass.data.n);
    std::int64_t since_poll = 0;
    for (std::int32_t i = range.begin; i < range.end; i += kRowBlock) {
      // Relaxed order is enough here: the flag carries no other data, and seeing it late costs a
      // worker no more than extra blocks.
      if (between > 0 && abandoned.load(std::memory_order_relaxed)) return;
      const std::int32_t count = range.end - i < kRowBlock ? range.end - i : kRowBlock;
      kernel_product_rows(pass, i, count);
      if (between > 0 && worker == 0) {
        // n is 64-bit here, so the product is too. At n = 20000 a full block adds 64 * 20000 =
        // 1280000 values, which is the finest step at which polls can come.
        since_poll += count * n;
        if (since_poll >= between) {
          since_poll = 0;
          if (monitor->poll(monitor->context, progress))
            abandoned.store(true, std::memory_order_relaxed);
        }
      }
    }
  };
  team_run(team, task);
  return !abandoned.load(std::memory_order_relaxed);
}

std::int32_t symmetric_product_blocks(std::int32_t n) {
  const std::int64_t width = symmetric_product_block(n);
  // Division rounded up: n = 600 gives (600 + 255) / 256 = 3 blocks, the last one 88 wide.
  return static_cast<std::int32_t>((static_cast<std::int64_t>(n) + width - 1) / width);
}

double symmetric_product_values(std::int32_t n) {
  const std::int32_t blocks = symmetric_product_blocks(n);
  double diagonal = 0.0;
  for (std::int32_t b = 0; b < blocks; ++b) {
    const IndexRange r = product_block_range(b, n);
    const double len = r.end - r.begin;
    diagonal = diagonal + len * len;
  }
  const double dn = n;
  // n^2 counts each tile below the diagonal twice and each diagonal square once; adding the
  // squares again and halving counts everything once. For n = 600 the squares add up to 138816,
  // and (360000 + 138816) / 2 = 249408.
  return (dn * dn + diagonal) * 0.5;
}

double symmetric_stored_values(std::int32_t n, std::int64_t tiles) {
  double values = 0.0;
  std::int64_t t = 0;
  const std::int32_t blocks = symmetric_product_blocks(n);
  for (std::int32_t I = 0; I < blocks && t < tiles; ++I) {
    const IndexRange rows = product_block_range(I, n);
    // t runs on across rows and bounds both loops, so the count can end in the middle of a row of
    // blocks. The order has to stay that of tile_blocks, because the store keeps the first tiles
    // in that order.
    for (std::int32_t J = 0; J <= I && t < tiles; ++J, ++t) {
      const IndexRange cols = product_block_range(J, n);
      values = values + static_cast<double>(rows.end - rows.begin) * (cols.end - cols.begin);
    }
  }
  return values;
}

std::int64_t symmetric_product_tiles(std::int32_t n) {
  const std::int64_t blocks = symmetric_product_blocks(n);
  return blocks * (blocks + 1) / 2;
}

std::int64_t symmetric_store_offset(std::int32_t n, std::int64_t t) {
  // Every block but the last is B wide, a multiple of every target's lanes:
  // the rows of blocks before the last hold B * B doubles a tile.
  const std::int32_t blocks = symmetric_product_blocks(n);
  const std::int64_t width = symmetric_product_block(n);
  const std::int64_t before_last = static_cast<std::int64_t>(blocks - 1) * blocks / 2;
  // Equality belongs here: tile before_last is the first of the last row, and just full B * B
  // tiles lie before it.
  if (t <= before_last) return t * width * width;
  const IndexRange last = product_block_range(blocks - 1, n);
  const std::int32_t rows = last.end - last.begin;
  const std::int64_t J = t - before_last;  // tiles of the last row before t
  // The last row holds blocks - 1 tiles of full width and then its diagonal tile, which is rows by
  // rows. J reaches blocks only for t = the number of tiles, the end of the store. For n = 600 and
  // t = 6: before_last = 3, J = 3, full = 2, and the diagonal tile is added below.
  const std::int64_t full = J < blocks - 1 ? J : blocks - 1;
  std::int64_t offset =
      before_last * width * width +
      full * kernel_product_stored_doubles(rows, static_cast<std::int32_t>(width));
  if (J == blocks) offset += kernel_product_stored_doubles(rows, rows);
  return offset;
}

std::int64_t symmetric_stored_tiles(std::int32_t n, double doubles) {
  const std::int64_t tiles = symmetric_product_tiles(n);
  std::int64_t lo = 0;
  std::int64_t hi = tiles;
  while (lo < hi) {
    // mid is rounded up so that lo = mid makes progress: with lo = 0 and hi = 1 it is 1, where
    // rounding down would give 0 and loop for ever. Since 0 itself is not tested, a budget too
    // small for one tile returns 0.
    const std::int64_t mid = hi - (hi - lo) / 2;
    if (static_cast<double>(symmetric_store_offset(n, mid)) <= doubles)
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

// Runs in two phases on each worker: tiles are drawn from a shared counter and write partials,
// then, past a barrier, each worker sums the partials of its own rows into out. The counter evens
// out the load, as tiles differ in size and may be read from the store.
bool kernel_product_symmetric(const KernelProductPass& pass, double* partials, Team& team,
                              const RunMonitor* monitor, const RunProgress& progress,
                              const ProductStore* store) {
  const std::int32_t n = pass.data.n;
  const std::int32_t blocks = symmetric_product_blocks(n);
  const std::int64_t length = static_cast<std::int64_t>(blocks) * n;
  const std::int64_t tiles = static_cast<std::int64_t>(blocks) * (blocks + 1) / 2;
  const std::int64_t between =
      monitor != nullptr ? monitor->kernel_values_between_polls : std::int64_t{0};
  std::atomic<std::int64_t> next_tile{0};
  std::atomic<bool> abandoned{false};
  auto task = [&](int worker) {
    std::int64_t since_poll = 0;
    for (;;) {
      // This has to be a break and not a return: every worker must still reach the barrier below,
      // or the others would wait there for it.
      if (between > 0 && abandoned.load(std::memory_order_relaxed)) break;
      std::int64_t t = next_tile.fetch_add(1, std::memory_order_relaxed);
      if (t >= tiles) break;
      double* stored = store != nullptr && t < store->tiles
                           ? store->values + symmetric_store_offset(n, t)
                           : nullptr;
      // The store is const here, so setting filled is left to the caller. It may do so only after
      // a filling product that returned true, since an abandoned one leaves tiles without values.
      const bool fill = stored != nullptr && !store->filled;
      const std::int64_t values = compute_tile(pass, partials, t, stored, fill);
      if (between > 0 && worker == 0) {
        since_poll += values;
        if (since_poll >= between) {
          since_poll = 0;
          if (monitor->poll(monitor->context, progress))
            abandoned.store(true, std::memory_order_relaxed);
        }
      }
    }
    // A row's partials come from tiles that different workers took, so no sum may start before all
    // tiles are done. For n = 600, row 300 needs tile (1, 0) for b = 0, (1, 1) for b = 1 and the
    // columns of (2, 1) for b = 2.
    team_barrier(team);
    // The flag is set only before the barrier, so all workers read the same value here and either
    // all of them sum or none does.
    if (abandoned.load(std::memory_order_relaxed)) return;
    const IndexRange mine = team_range(worker, team.size, n);
    for (int r = 0; r < pass.sides; ++r) {
      const double* side = partials + r * length;
      for (std::int32_t i = mine.begin; i < mine.end; ++i) {
        double sum = 0.0;
        for (std::int32_t b = 0; b < blocks; ++b)
          sum = sum + side[static_cast<std::int64_t>(b) * n + i];
        pass.out[r][i] = sum;
      }
    }
  };
  team_run(team, task);
  return !abandoned.load(std::memory_order_relaxed);
}

void kernel_product_symmetric_rows(const KernelProductPass& pass, double* partials, IndexRange rows,
                                   Team& team) {
  const std::int32_t n = pass.data.n;
  const std::int32_t blocks = symmetric_product_blocks(n);
  const std::int64_t length = static_cast<std::int64_t>(blocks) * n;
  auto task = [&](int worker) {
    // team_range splits the row count from 0, so the share is shifted by rows.begin to give
    // absolute row numbers.
    const IndexRange part = team_range(worker, team.size, rows.end - rows.begin);
    const std::int32_t begin = rows.begin + part.begin;
    const std::int32_t end = rows.begin + part.end;
    for (std::int32_t i = begin; i < end; i += kRowBlock) {
      const std::int32_t count = end - i < kRowBlock ? end - i : kRowBlock;
      // With null for the column partials, a worker writes partials of its own rows alone. It can
      // therefore sum them right after the last block, without a barrier.
      for (std::int32_t b = 0; b < blocks; ++b) {
        const IndexRange cols = product_block_range(b, n);
        kernel_product_block(pass, i, count, cols.begin, cols.end,
                             partials + static_cast<std::int64_t>(b) * n, nullptr, length);
      }
      for (int r = 0; r < pass.sides; ++r) {
        const double* side = partials + r * length;
        for (std::int32_t k = i; k < i + count; ++k) {
          double sum = 0.0;
          for (std::int32_t b = 0; b < blocks; ++b)
            sum = sum + side[static_cast<std::int64_t>(b) * n + k];
          pass.out[r][k] = sum;
        }
      }
    }
  };
  team_run(team, task);
}

void kernel_product_symmetric_tiles(const KernelProductPass& pass, double* partials,
                                    std::int64_t first, std::int64_t end, Team& team) {
  // Starting the counter at first hands out absolute tile numbers, which tile_blocks needs; an
  // empty range lets every worker return at once.
  std::atomic<std::int64_t> next_tile{first};
  auto task = [&](int) {
    for (;;) {
      const std::int64_t t = next_tile.fetch_add(1, std::memory_order_relaxed);
      if (t >= end) return;
      compute_tile(pass, partials, t, nullptr, false);
    }
  };
  team_run(team, task);
}

void add_tile_partials(const KernelProductPass& pass, const double* partials, std::int64_t first,
                       std::int64_t end, IndexRange rows, double* const* running, Team& team) {
  const std::int32_t n = pass.data.n;
  const std::int32_t blocks = symmetric_product_blocks(n);
  const std::int64_t length = static_cast<std::int64_t>(blocks) * n;
  auto task = [&](int worker) {
    const IndexRange part = team_range(worker, team.size, rows.end - rows.begin);
    const IndexRange mine{rows.begin + part.begin, rows.begin + part.end};
    const std::int32_t width = symmetric_product_block(n);
    for (std::int32_t i = mine.begin; i < mine.end;) {
      // The rows of i's block within this worker's share, and the blocks b
      // whose tile, (J, b) or (b, J), lies in first .. end-1: along b the
      // tile numbers ascend, so these b are consecutive.
      const std::int32_t J = i / width;
      const std::int32_t stop =
          product_block_range(J, n).end < mine.end ? product_block_range(J, n).end : mine.end;
      // These starting values make lo .. hi - 1 empty when no tile of the range touches this block
      // of rows, and running then keeps its value. For n = 600 and J = 1, the blocks b = 0, 1, 2
      // belong to tiles 1, 2 and 4, so the range 2 .. 3 selects b = 1 alone.
      std::int32_t lo = blocks, hi = 0;
      for (std::int32_t b = 0; b < blocks; ++b) {
        const std::int64_t t = b <= J ? tile_index(J, b) : tile_index(b, J);
        if (t < first || t >= end) continue;
        if (b < lo) lo = b;
        hi = b + 1;
      }
      for (int r = 0; r < pass.sides; ++r) {
        const double* side = partials + r * length;
        for (std::int32_t k = i; k < stop; ++k) {
          // The sum goes on from the value handed in, adding one partial at a time. Adding up this
          // range's partials first and then adding their total would group the additions
          // differently and could change the last bits.
          double sum = running[r][k];
          for (std::int32_t b = lo; b < hi; ++b)
            sum = sum + side[static_cast<std::int64_t>(b) * n + k];
          running[r][k] = sum;
        }
      }
      i = stop;
    }
  };
  team_run(team, task);
}

namespace reference {

void kernel_product_symmetric(const KernelProductPass& pass) {
  const KernelData& data = pass.data;
  const std::int32_t blocks = symmetric_product_blocks(data.n);
  for (int r = 0; r < pass.sides; ++r)
    for (std::int32_t i = 0; i < data.n; ++i) {
      double sum = 0.0;
      for (std::int32_t b = 0; b < blocks; ++b) {
        const IndexRange cols = product_block_range(b, data.n);
        // Each block needs a sum of its own: adding the terms straight into sum would round in
        // another order and lose the bit-for-bit match with the tiled product. Both triangles are
        // computed, so one side takes n * n kernel evaluations.
        double part = 0.0;
        for (std::int32_t j = cols.begin; j < cols.end; ++j) {
          double h = gaussian_kernel(data, i, j);
          if (j == i) h = pass.ridge + h;
          part = part + h * pass.x[r][j];
        }
        sum = sum + part;
      }
      pass.out[r][i] = sum;
    }
}

// One running sum over all columns, without blocks, so its last bits can differ from those of the
// symmetric reference above; compare it with the plain product.
void kernel_product(const KernelProductPass& pass) {
  const KernelData& data = pass.data;
  for (int r = 0; r < pass.sides; ++r)
    for (std::int32_t i = 0; i < data.n; ++i) {
      double sum = 0.0;
      for (std::int32_t j = 0; j < data.n; ++j) {
        double h = gaussian_kernel(data, i, j);
        if (j == i) h = pass.ridge + h;
        sum = sum + h * pass.x[r][j];
      }
      pass.out[r][i] = sum;
    }
}

}  // namespace reference

}  // namespace kt
