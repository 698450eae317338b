#include "core/pair/scan_exchange.h"

namespace kt {

namespace {

ScanSlot* half(const ScanExchange& exchange, std::uint32_t epoch) {
  return exchange.slots + (epoch % 2) * static_cast<std::uint32_t>(exchange.workers);
}

// The processes' records, gathered and folded in process order.
ScanRecord across_processes(const ScanExchange& exchange, const ScanRecord& process) {
  const ProcessSpan& span = *exchange.span;
  span.allgather(span.context, &process, exchange.gathered,
                 static_cast<std::int32_t>(sizeof(ScanRecord)));
  ScanRecord all = empty_record;
  for (std::int32_t r = 0; r < span.ranks; ++r) fold_record(all, exchange.gathered[r]);
  return all;
}

}  // namespace

ScanRecord exchange_team_scans(ScanExchange& exchange, int worker, std::uint32_t epoch,
                               const ScanRecord& mine) {
  const int workers = exchange.workers;
  if (workers == 1) return across_processes(exchange, mine);
  ScanSlot* slots = half(exchange, epoch);
  ScanSlot& outcome = exchange.slots[2 * workers];
  slots[worker].record = mine;
  team_flag_set(slots[worker].ready, epoch);
  if (exchange.span != nullptr && worker != 0) {
    // Worker 0 has read this exchange's slots before it publishes the
    // outcome, and no worker publishes again before it has read the outcome,
    // so one outcome slot serves every exchange.
    team_flag_wait(exchange.team, outcome.ready, epoch);
    return outcome.record;
  }
  team_flags_wait(
      exchange.team, workers, [&](int w) -> TeamFlag& { return slots[w].ready; }, epoch);
  ScanRecord folded = empty_record;
  for (int w = 0; w < workers; ++w) fold_record(folded, slots[w].record);
  if (exchange.span == nullptr) return folded;
  folded = across_processes(exchange, folded);
  outcome.record = folded;
  team_flag_set(outcome.ready, epoch);
  return folded;
}

}  // namespace kt
