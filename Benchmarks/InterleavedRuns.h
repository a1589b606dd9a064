#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

// Runs the registered benchmarks with the runs of all cases shuffled together (unless the command
// line says otherwise), so that a machine's changing load falls on ours and the peers alike.
inline int runInterleaved(int argc, char** argv) {
    std::vector<char*> arguments(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    if (std::none_of(argv, argv + argc,
                     [](const char* a) { return std::strstr(a, "random_interleaving"); })) {
        arguments.insert(arguments.begin() + 1, interleave);
    }
    int count = int(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
