// Token-map costs on the simulated firmware's pool: an insert and removal
// on the recycled path (the steady state of a child's token maps), an
// insert and a removal by key among queued tokens, and the cold path that
// allocates a batch of items and cleans them again. Each reports the pool
// allocations it made per operation; the recycled paths make none.
#include <benchmark/benchmark.h>

#include <vector>

#include "netbuf/TokenMap.h"
#include "runtime/BootServices.h"
#include "sim/SimFirmware.h"
#include "sim/SimMemory.h"

namespace {

sim::Firmware *gFirmware = nullptr;

unsigned Allocations() { return gFirmware->Memory().AllocationCount(); }

void ReportAllocations(benchmark::State &State, unsigned Before) {
  State.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(Allocations() - Before), benchmark::Counter::kAvgIterations);
}

// Takes the first batch so that what follows runs on recycled items.
void Warm(NET_TOKEN_MAP *Map) {
  static int Warmer;
  TokenMapInsertTail(Map, &Warmer, nullptr);
  TokenMapRemoveItem(Map, TokenMapFindKey(Map, &Warmer), nullptr);
}

// A token accepted and completed in order: insert at the tail, remove the head.
void BM_TokenMapInsertRemoveHead(benchmark::State &State) {
  NET_TOKEN_MAP Map;
  TokenMapInit(&Map);
  Warm(&Map);
  int Token = 0;
  unsigned Before = Allocations();
  for (auto _ : State) {
    TokenMapInsertTail(&Map, &Token, &Token);
    benchmark::DoNotOptimize(TokenMapRemoveHead(&Map, nullptr));
  }
  ReportAllocations(State, Before);
  TokenMapClean(&Map);
}
BENCHMARK(BM_TokenMapInsertRemoveHead);

// A completion: the token is found by key among Queued others and removed.
void BM_TokenMapFindRemove(benchmark::State &State) {
  NET_TOKEN_MAP Map;
  TokenMapInit(&Map);
  std::vector<int> Tokens(static_cast<size_t>(State.range(0)) + 1);
  Warm(&Map);
  for (size_t Index = 1; Index < Tokens.size(); Index++) TokenMapInsertTail(&Map, &Tokens[Index], nullptr);
  unsigned Before = Allocations();
  for (auto _ : State) {
    TokenMapInsertTail(&Map, &Tokens[0], nullptr);
    NET_TOKEN_MAP_ITEM *Item = TokenMapFindKey(&Map, &Tokens[0]);
    benchmark::DoNotOptimize(TokenMapRemoveItem(&Map, Item, nullptr));
  }
  ReportAllocations(State, Before);
  TokenMapClean(&Map);
}
BENCHMARK(BM_TokenMapFindRemove)->ArgName("queued")->Arg(0)->Arg(15)->Arg(63);

// The cold path: a new map's first insert allocates a batch of 64 items,
// and the clean frees them.
void BM_TokenMapFirstInsertAndClean(benchmark::State &State) {
  int Token = 0;
  unsigned Before = Allocations();
  for (auto _ : State) {
    NET_TOKEN_MAP Map;
    TokenMapInit(&Map);
    benchmark::DoNotOptimize(TokenMapInsertTail(&Map, &Token, nullptr));
    TokenMapClean(&Map);
  }
  ReportAllocations(State, Before);
}
BENCHMARK(BM_TokenMapFirstInsertAndClean);

}  // namespace

int main(int argc, char **argv) {
  sim::Firmware Firmware;
  gFirmware = &Firmware;
  gBS = Firmware.BootServices();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gBS = nullptr;
  gFirmware = nullptr;
  return 0;
}
