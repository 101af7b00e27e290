#pragma once

// The baseline the shell benchmarks are measured against: a bare
// `bash -c true`, started and waited for as the tools start commands.

#include <benchmark/benchmark.h>

#include "platform/context/context.h"
#include "platform/process/process.h"

namespace quarn::bench {

inline void BareBashTrue(benchmark::State& state) {
  for (auto _ : state) {
    platform::Command cmd;
    cmd.args = {"/bin/bash", "-c", "true"};
    auto out = platform::Run(platform::Context::Background(), cmd);
    benchmark::DoNotOptimize(out);
  }
}

}  // namespace quarn::bench
