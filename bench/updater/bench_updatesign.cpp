// How long a user waits between the "disk found" sound and the update's
// beeps (copy and verification of the folder), and what one idle round of the
// daemon costs.
#include "refitter.h"
#include "updatesign.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;
using namespace nelvo;

namespace {

struct Scratch
{
    std::string dir;
    Scratch()
    {
        std::string tmpl = (fs::temp_directory_path() / "nelvo-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp");
        dir = tmpl;
    }
    ~Scratch() { fs::remove_all(dir); }
};

void BM_StageAndVerify(benchmark::State& state)
{
    Scratch s;
    const std::string folder = s.dir + "/_NelvoUpdate", tmp = s.dir + "/tmp";
    fs::create_directories(folder);
    fs::create_directories(tmp);
    std::ofstream(folder + "/nelvoupdate.sh") << "cp \"$(dirname \"$0\")/Nelvo\" /home/pi/Nelvo\n";
    const auto bytes = static_cast<size_t>(state.range(0)) << 20;
    {
        std::ofstream payload(folder + "/Nelvo", std::ios::binary);
        std::string chunk(1 << 20, '\x5a');
        for (size_t done = 0; done < bytes; done += chunk.size())
            payload << chunk;
    }
    const std::string pass = "bench", priv = s.dir + "/k", pub = s.dir + "/k.pub";
    std::string error, staged;
    if (!update::generateKeyPair(priv, pub, pass, error) || !update::signFolder(folder, priv, pass, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        if (!update::stageVerifiedFolder(folder, pub, tmp, staged, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        update::removeStaged(staged);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_StageAndVerify)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

// No key: the /dev scan, the mount check through the shell and /proc.
void BM_IdleRound(benchmark::State& state)
{
    Scratch s;
    for (const char* d : {"/dev", "/proc", "/home/pi/media", "/tmp"})
        fs::create_directories(s.dir + d);
    setenv("NELVO_ROOT", s.dir.c_str(), 1);
    refitter::Refitter daemon(refitter::Timing{{}, {}, {}, {}});
    for (auto _ : state)
        daemon.runRound(); // the countdown keeps it from starting anything within 10 rounds
    unsetenv("NELVO_ROOT");
}
BENCHMARK(BM_IdleRound)->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
