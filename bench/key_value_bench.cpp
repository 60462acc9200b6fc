// Key/value files: reading a value from files of growing size, and from a
// file with one very long line, and rewriting one value atomically.
#include <benchmark/benchmark.h>

#include <string>

#include "olibc_file.h"
#include "support/temp_dir.h"

namespace {

// Builds one line per index in the form key0="value 0"; with lines = 3 the text ends with
// key2="value 2", so higher indexes sit later in the file.
std::string SettingsText(int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) text += "key" + std::to_string(i) + "=\"value " + std::to_string(i) + "\"\n";
    return text;
}

void GetLastKey(benchmark::State& state) {
    orva::test::TempDir dir;
    const int lines = static_cast<int>(state.range(0));
    const std::string path = dir / "orvainfo.conf";
    orva::test::WriteFile(path, SettingsText(lines));
    // The last key written, so a lookup must pass every earlier line; for a range of 10 this is
    // "key9".
    const std::string key = "key" + std::to_string(lines - 1);
    char buf[64];
    for (auto _ : state)
        benchmark::DoNotOptimize(OLIBCFileGetKeyValue(path.c_str(), key.c_str(), buf, sizeof(buf), 0));
    // The bytes per iteration are the whole file's size, taken from the same generator that wrote
    // it.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(SettingsText(lines).size()));
}
// Multiplier 10 over 10..100000 gives files of 10, 100, 1000, 10000 and 100000 lines.
BENCHMARK(GetLastKey)->RangeMultiplier(10)->Range(10, 100000);

void GetAfterLongLine(benchmark::State& state) {
    orva::test::TempDir dir;
    const std::string path = dir / "long.conf";
    // 1 << 20 is 1048576 'x' characters on one line before the wanted key.
    orva::test::WriteFile(path, "junk=" + std::string(1 << 20, 'x') + "\nwanted=yes\n");
    // Eight bytes fit the value "yes" and its terminator.
    char buf[8];
    for (auto _ : state)
        benchmark::DoNotOptimize(OLIBCFileGetKeyValue(path.c_str(), "wanted", buf, sizeof(buf), 0));
}
BENCHMARK(GetAfterLongLine);

void SetOneKey(benchmark::State& state) {
    orva::test::TempDir dir;
    const std::string path = dir / "VERSION";
    orva::test::WriteFile(path, SettingsText(static_cast<int>(state.range(0))));
    // The format takes the key, then the value, in the same key="value" line shape SettingsText
    // writes.
    for (auto _ : state)
        benchmark::DoNotOptimize(OLIBCFileSetKeyValue(path.c_str(), "key1", "new", "%s=\"%s\"\n"));
}
// Files of 20 and 2000 lines compare the rewrite of a small and a large file.
BENCHMARK(SetOneKey)->Arg(20)->Arg(2000);

}  // namespace
