#include "core/pair/scan_exchange.h"

namespace kt {

namespace {

ScanSlot* half(const ScanExchange& exchange, std::uint32_t epoch) {
  return exchange.slots + (epoch % 2) * static_cast<std::uint32_t>(exchange.capacity);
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

bool exchange_team_scans(ScanExchange& exchange, int workers, int worker, std::uint32_t epoch,
                         const ScanRecord& mine, const ExchangeTurn& turn, ScanRecord& folded,
                         ExchangeNews& news) {
  if (workers == 1) {
    folded = across_processes(exchange, mine);
    return false;
  }
  ScanSlot* slots = half(exchange, epoch);
  ScanSlot& outcome = exchange.slots[2 * exchange.capacity];
  slots[worker].record = mine;
  slots[worker].plan = turn.plan;
  slots[worker].late = turn.late ? 1 : 0;
  team_flag_set(slots[worker].ready, epoch);
  if (turn.leaving) return false;
  if (exchange.span != nullptr && worker != 0) {
    // Worker 0 has read this exchange's slots before it publishes the
    // outcome, and no worker publishes again before it has read the outcome,
    // so one outcome slot serves every exchange.
    const bool slept = team_flag_wait(exchange.team, outcome.ready, epoch);
    folded = outcome.record;
    news.plan = outcome.plan;
    return slept;
  }
  const bool slept = team_flags_wait(
      exchange.team, workers, [&](int w) -> TeamFlag& { return slots[w].ready; }, epoch);
  ScanRecord all = empty_record;
  for (int w = 0; w < workers; ++w) fold_record(all, slots[w].record);
  news.plan = slots[0].plan;
  if (worker == 0) {
    // Across processes the others' waits include the other processes', so
    // only worker 0's own wait tells of this team.
    bool late = slept;
    if (exchange.span == nullptr)
      for (int w = 1; w < workers; ++w) late = late || slots[w].late != 0;
    news.late = late;
  }
  if (exchange.span == nullptr) {
    folded = all;
    return slept;
  }
  folded = across_processes(exchange, all);
  outcome.record = folded;
  outcome.plan = turn.plan;
  team_flag_set(outcome.ready, epoch);
  return slept;
}

}  // namespace kt
