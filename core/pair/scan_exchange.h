// The exchange of scans between the workers of a pair trainer's run, and
// between its processes when it spans several (core/problem/
// training_problem.h).
//
// Each worker scans its chunk and hands the chunk's ScanRecord
// (core/team/chunk_scans.h) to exchange_scans, which returns the records
// of every chunk of the run folded in chunk order: exactly the single
// scan's value and index, ties and NaNs included, on every worker.  Since
// the fold of consecutive chunks is the scan of their union, where the
// chunks' boundaries fall never shows in the result: the team may change
// its split from one exchange to the next.
//
// The protocol: every worker taking part publishes its record in its slot
// of the exchange's half (the two halves used in turn, so that a worker
// writes a slot again only two exchanges later, when every worker has read
// it), and every worker folds all of them in chunk order.  When the run
// spans processes, worker 0 alone folds, hands the process's record to the
// span's allgather, folds the processes' records in process order and
// publishes the outcome, which the other workers wait for.  A team of one
// has nothing to wait for: its record is the outcome, or goes to the
// allgather directly.
//
// Two words travel with the records: every worker tells whether its
// previous wait slept team_late_microseconds or more (someone was late: see
// team_flag_wait in core/team/team.h), and worker 0 publishes
// the team's plan, the number of workers that take part from the next
// resize point on (core/pair/pair_worker.h).  A worker that leaves the
// team at an exchange only publishes: it reads nothing of that exchange,
// so nobody waits for it to have read.
#pragma once

#include <cstdint>

#include "core/problem/training_problem.h"
#include "core/team/chunk_scans.h"
#include "core/team/team.h"

namespace kt {

// A record and the number of the exchange it belongs to: one cache line.
struct alignas(64) ScanSlot {
  ScanRecord record;
  std::int32_t plan;  // worker 0's slot (and the outcome): the plan
  std::int32_t late;  // 1 when the writer's previous wait found someone late
  TeamFlag ready;
};
static_assert(sizeof(ScanSlot) == 64);

struct ScanExchange {
  Team team;                // the team's handle: its waits spin and sleep as the team's do
  int capacity;             // the team's size: slots hold 2 * capacity + 1
  ScanSlot* slots;          // 2 * capacity, then one for the processes' outcome
  const ProcessSpan* span;  // null for a run of one process
  ScanRecord* gathered;     // span->ranks records when spanning
};

// What a worker learns from an exchange besides the folded records.
struct ExchangeNews {
  std::int32_t plan;  // worker 0's plan, as published in this exchange
  bool late;          // worker 0 only: some worker (or itself) found someone late
};

// What a worker hands over with its record.
struct ExchangeTurn {
  std::int32_t plan;  // worker 0's plan (the others' is not read)
  bool late;          // this worker's previous wait found someone late
  bool leaving;       // publish only: read nothing, wait for nothing
};

// The exchange across the processes and the team's (out of line), among
// workers 0 .. workers-1.  Returns whether this worker's own wait found
// someone late.
bool exchange_team_scans(ScanExchange& exchange, int workers, int worker, std::uint32_t epoch,
                         const ScanRecord& mine, const ExchangeTurn& turn, ScanRecord& folded,
                         ExchangeNews& news);

// The exchange numbered ++*crossing among workers 0 .. workers-1: the
// folded records of every chunk.
inline ScanRecord exchange_scans(ScanExchange& exchange, int workers, int worker,
                                 std::uint32_t& crossing, const ScanRecord& mine,
                                 const ExchangeTurn& turn, ExchangeNews& news, bool& slept) {
  ++crossing;
  news = {turn.plan, false};
  slept = false;
  if (workers == 1 && exchange.span == nullptr) return mine;
  ScanRecord folded = mine;
  slept = exchange_team_scans(exchange, workers, worker, crossing, mine, turn, folded, news);
  return folded;
}

}  // namespace kt
