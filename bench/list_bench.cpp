// String lists: pushing n strings into a list that starts at the smallest
// size must cost amortised constant time per string (the block doubles).
#include <benchmark/benchmark.h>

#include <string>

#include "olibc_list.h"

namespace {

void PushMany(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::string item = "volume_entry_0123456789";
    for (auto _ : state) {
        OLIBCSzList* list = OLIBCSzListAlloc(32);
        for (int i = 0; i < n; ++i) OLIBCSzListPush(&list, item.c_str());
        benchmark::DoNotOptimize(list->nItem);
        OLIBCSzListFree(list);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(PushMany)->RangeMultiplier(8)->Range(64, 262144);

void FindLast(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    OLIBCSzList* list = OLIBCSzListAlloc(512);
    for (int i = 0; i < n; ++i) OLIBCSzListPush(&list, ("entry" + std::to_string(i)).c_str());
    const std::string last = "entry" + std::to_string(n - 1);
    for (auto _ : state) benchmark::DoNotOptimize(OLIBCSzListFind(list, last.c_str()));
    OLIBCSzListFree(list);
}
BENCHMARK(FindLast)->Range(64, 65536);

}  // namespace
