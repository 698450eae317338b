// The exchange of scans between the workers of a pair trainer's run, and
// between its processes when it spans several (core/problem/
// training_problem.h).
//
// Each worker scans its chunk and hands the chunk's ScanRecord
// (core/team/chunk_scans.h) to exchange_scans, which returns the records
// of every chunk of the run folded in chunk order: exactly the single
// scan's value and index, ties and NaNs included, on every worker.
//
// The protocol: every worker publishes its record in its slot of the
// exchange's half (the two halves used in turn, so that a worker writes a
// slot again only two exchanges later, when every worker has read it), and
// every worker folds all of them in chunk order.  When the run spans
// processes, worker 0 alone folds, hands the process's record to the
// span's allgather, folds the processes' records in process order and
// publishes the outcome, which the other workers wait for.  A team of one
// has nothing to wait for: its record is the outcome, or goes to the
// allgather directly.
#pragma once

#include <cstdint>

#include "core/problem/training_problem.h"
#include "core/team/chunk_scans.h"
#include "core/team/team.h"

namespace kt {

// A record and the number of the exchange it belongs to: one cache line.
struct alignas(64) ScanSlot {
  ScanRecord record;
  TeamFlag ready;
};

struct ScanExchange {
  Team team;  // the team's handle: its waits spin and sleep as the team's do
  int workers;
  ScanSlot* slots;          // 2 * workers, then one for the processes' outcome
  const ProcessSpan* span;  // null for a run of one process
  ScanRecord* gathered;     // span->ranks records when spanning
};

// The exchange across the processes and the team's (out of line).
ScanRecord exchange_team_scans(ScanExchange& exchange, int worker, std::uint32_t epoch,
                               const ScanRecord& mine);

// The exchange numbered ++*crossing: the folded records of every chunk.
inline ScanRecord exchange_scans(ScanExchange& exchange, int worker, std::uint32_t& crossing,
                                 const ScanRecord& mine) {
  ++crossing;
  if (exchange.workers == 1 && exchange.span == nullptr) return mine;
  return exchange_team_scans(exchange, worker, crossing, mine);
}

}  // namespace kt
