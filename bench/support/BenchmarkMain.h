#pragma once

#include <benchmark/benchmark.h>

// Runs the benchmarks registered in this program, after its main has made whatever
// application object and settings they need. Unknown arguments end the run with 1 so a
// mistyped filter is not mistaken for an empty result.
inline int runRegisteredBenchmarks(int &argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
