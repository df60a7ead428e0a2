// The CSV data log: the cost of one row on the window's thread, and how many rows a
// second the writer puts on disk.
#include "record/DataLog.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdlib.h>

namespace {

using namespace kinetra;
namespace fs = std::filesystem;

// The writer waits until it is told to stop, so only the measured work runs.
class IdleClock final : public DataLogClock {
public:
    LocalTime now() override { return {2022, 5, 23, 7, 5, 3, 45}; }
    void sleep(std::chrono::milliseconds, std::stop_token st) override {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait(lock, st, [] { return false; });
    }
};

ValueText sampleTexts() {
    ValueText t;
    const char* columns[12] = {"0.012345", "-0.500000", "1.000000",  "50.000",   "49.875",   "0.000",
                               "0.001234", "0.000010",  "-0.002000", "0.000001", "0.000020", "0.000300"};
    int i = 0;
    for (auto* group : {&t.acc, &t.fre, &t.vel, &t.disp})
        for (ValueString& s : *group)
            std::snprintf(s.data(), s.size(), "%s", columns[i++]);
    return t;
}

fs::path tempFolder() {
    char tmpl[] = "/tmp/datalog_bench_XXXXXX";
    return ::mkdtemp(tmpl);
}

// One row appended on the window's thread: time stamp, formatting, lock, string append.
void BM_DataLogAppendRow(benchmark::State& state) {
    const fs::path root = tempFolder();
    std::ofstream(root / "file") << "x"; // a folder below a file: the rows are never written
    IdleClock clock;
    DataLog log{clock};
    log.setFolder((root / "file" / "data").string());
    log.setRateText("1355");
    const ValueText texts = sampleTexts();
    log.start(AccelUnit::G);
    std::size_t rows = 0;
    for (auto _ : state) {
        log.appendRow(texts);
        if (++rows % 200000 == 0) { // let go of the rows collected so far
            state.PauseTiming();
            log.shutdown();
            log.start(AccelUnit::G);
            state.ResumeTiming();
        }
    }
    log.shutdown();
    fs::remove_all(root);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DataLogAppendRow);

// The writer's write of a large batch of rows to a new file, as rows per second.
void BM_DataLogWriterThroughput(benchmark::State& state) {
    const fs::path root = tempFolder();
    IdleClock clock;
    const ValueText texts = sampleTexts();
    const auto batch = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        {
            DataLog log{clock};
            log.setFolder(root.string());
            log.start(AccelUnit::G);
            for (std::size_t i = 0; i < batch; ++i)
                log.appendRow(texts);
            state.ResumeTiming();
            log.shutdown(); // wakes the writer, which writes every row and ends
            state.PauseTiming();
        }
        for (const auto& e : fs::directory_iterator(root))
            fs::remove(e.path());
        state.ResumeTiming();
    }
    fs::remove_all(root);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch));
}
BENCHMARK(BM_DataLogWriterThroughput)
    ->Arg(4096)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->UseRealTime();

} // namespace
