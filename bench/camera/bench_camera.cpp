// Per-frame vision work on the 240 x 135 preview, state by state, and the
// downsampling of raw frames. Frames come from the simulated camera: the
// empty tray, a page on it, a hand passing over the page.
//   bench_camera [--benchmark_filter=...]
#include "nelvocamera.h"
#include "simulatedcamera.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>

namespace {

struct Frames
{
    cv::Mat rawPreview;            // one 1920 x 1080 mode frame
    cv::Mat rawFull;               // one 3280 x 2464 frame
    std::vector<cv::Mat> tray;     // previews of the empty tray
    std::vector<cv::Mat> page;     // previews of a page lying still
    std::vector<cv::Mat> hand;     // previews of a hand passing over it
    cv::Mat target;
};

cv::Mat preview(SimulatedCamera& sim)
{
    cv::Mat out;
    BayerToDownsampledRG2Grey(sim.renderRaw(false, 1760.f), out, 4);
    return out;
}

const Frames& frames()
{
    static const Frames f = [] {
        Frames f;
        const std::string src = std::getenv("NELVO_SOURCE_DIR") ? std::getenv("NELVO_SOURCE_DIR") : NELVO_SOURCE;
        // The checkout's data folder is laid out as the installed root.
        if (!std::getenv("NELVO_ROOT"))
            setenv("NELVO_ROOT", (src + "/data").c_str(), 1);
        f.target = cv::imread(src + "/data/opt/nelvo/Distrib/Data/Target.bmp", cv::IMREAD_GRAYSCALE);
        SimulatedCamera sim;
        sim.setTrayTarget(f.target);
        sim.setFramePeriodMs(0);
        for (int i = 0; i < 16; ++i)
            f.tray.push_back(preview(sim));
        sim.placePage(src + "/tests/data/ocr/en_print_turnscrew_p85.png");
        for (int i = 0; i < 16; ++i)
            f.page.push_back(preview(sim));
        f.rawPreview = sim.renderRaw(false, 1760.f);
        f.rawFull = sim.renderRaw(true, 1760.f);
        // The hand moves only with served frames: render through the device.
        sim.passHand(1);
        NelvoCamera cam(std::shared_ptr<VideoDevice>(&sim, [](VideoDevice*) {}), sim.gpio());
        cam.setArmPosition(true);
        if (cam.initCamera() == 0) {
            cam.setIgnoreInputs(true);
            while (sim.handPassing()) {
                cam.AcquireFrameStep();
                f.hand.push_back(cam.GetPreviewImg().clone());
            }
        }
        return f;
    }();
    return f;
}

// A camera for the state work, not opened: the functions below are what
// its frame step runs in each state.
struct Bench
{
    const Frames& f = frames();
    std::shared_ptr<SimulatedCamera> sim = std::make_shared<SimulatedCamera>();
    NelvoCamera cam{sim, sim->gpio()};
    Bench()
    {
        cam.setTarget(frames().target);
        cam.LookForTarget(frames().tray[0], frames().target, -1); // places the target
    }
};

void BM_Downsample_PreviewFrame(benchmark::State& state)
{
    cv::Mat out;
    for (auto _ : state) {
        BayerToDownsampledRG2Grey(frames().rawPreview, out, 4);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_Downsample_PreviewFrame)->Unit(benchmark::kMicrosecond);

void BM_Downsample_FullResolution(benchmark::State& state)
{
    const int factor = int(state.range(0));
    cv::Mat out;
    for (auto _ : state) {
        BayerToDownsampledRG2Grey(frames().rawFull, out, factor);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_Downsample_FullResolution)->Arg(4)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Brightness(benchmark::State& state)
{
    const Frames& f = frames();
    for (auto _ : state)
        benchmark::DoNotOptimize(CalcBrightness(f.page[0], 5, 90));
}
BENCHMARK(BM_Brightness)->Unit(benchmark::kMicrosecond);

// State 2: the whole preview searched.
void BM_State2_TargetSearchWhole(benchmark::State& state)
{
    Bench b;
    const Frames& f = frames();
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(b.cam.LookForTarget(f.tray[i++ % f.tray.size()], f.target, -1));
}
BENCHMARK(BM_State2_TargetSearchWhole)->Unit(benchmark::kMicrosecond);

// State 3: the search around the last position.
void BM_State3_TargetSearchMargin(benchmark::State& state)
{
    Bench b;
    const Frames& f = frames();
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(b.cam.LookForTarget(f.tray[i++ % f.tray.size()], f.target, 10));
}
BENCHMARK(BM_State3_TargetSearchMargin)->Unit(benchmark::kMicrosecond);

void BM_ChangeMeasure(benchmark::State& state)
{
    Bench b;
    const Frames& f = frames();
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(b.cam.DetectImageChange(f.page[i++ % f.page.size()]));
}
BENCHMARK(BM_ChangeMeasure)->Unit(benchmark::kMicrosecond);

// State 4: search with margin plus the change measure.
void BM_State4_StableImage(benchmark::State& state)
{
    Bench b;
    const Frames& f = frames();
    size_t i = 0;
    for (auto _ : state) {
        const cv::Mat& img = f.page[i++ % f.page.size()];
        benchmark::DoNotOptimize(b.cam.LookForTarget(img, f.target, 10));
        benchmark::DoNotOptimize(b.cam.DetectImageChange(img));
    }
}
BENCHMARK(BM_State4_StableImage)->Unit(benchmark::kMicrosecond);

void BM_Motion(benchmark::State& state)
{
    COFMotionDetector d;
    const Frames& f = frames();
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(d.GetMotion(f.hand[i++ % f.hand.size()]));
}
BENCHMARK(BM_Motion)->Unit(benchmark::kMicrosecond);

// State 5: search with margin, motion and gestures (a hand passing).
void BM_State5_Gestures(benchmark::State& state)
{
    Bench b;
    b.cam.setGesturesUi(true);
    const Frames& f = frames();
    size_t i = 0;
    for (auto _ : state) {
        const cv::Mat& img = f.hand[i++ % f.hand.size()];
        benchmark::DoNotOptimize(b.cam.LookForTarget(img, f.target, 10));
        benchmark::DoNotOptimize(b.cam.FollowGestures(b.cam.GetMotion(img)));
    }
}
BENCHMARK(BM_State5_Gestures)->Unit(benchmark::kMicrosecond);

void BM_Simulation_PreviewFrame(benchmark::State& state)
{
    SimulatedCamera sim;
    for (auto _ : state)
        benchmark::DoNotOptimize(sim.renderRaw(false, 1760.f).data);
}
BENCHMARK(BM_Simulation_PreviewFrame)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (std::getenv("NELVO_CV_THREADS"))
        cv::setNumThreads(std::atoi(std::getenv("NELVO_CV_THREADS")));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
