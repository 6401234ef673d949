// Runs two measured sides once per benchmark iteration, alternating which
// goes first so that neither always runs warm.
#pragma once

#include <benchmark/benchmark.h>

template <typename A, typename B>
void RunAlternating(benchmark::State& state, A& measured, B& baseline) {
    bool measuredFirst = true;
    for (auto _ : state) {
        if (measuredFirst) {
            measured();
            baseline();
        } else {
            baseline();
            measured();
        }
        measuredFirst = !measuredFirst;
    }
}
