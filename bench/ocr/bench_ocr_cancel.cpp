// How quickly a cancel gives the library back: the time nelvo_proc_cancel
// takes to return with the status "Idle", and how much later than on an idle
// library the first line of the next page comes (the worker finishing the
// step it was in). Prints one figure per line.
//   bench_ocr_cancel PAGE_IMAGE SMALL_PAGE_IMAGE [ROUNDS]
#include "nelvoocr.h"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

bool idle()
{
    char status[kNelvoOcrStatusSize] = {};
    nelvo_proc_get_status(status);
    return std::strcmp(status, "Idle") == 0;
}

// Milliseconds from start to the first line (or to idle when none comes).
double firstLine(const cv::Mat& image)
{
    const Clock::time_point t0 = Clock::now();
    if (nelvo_proc_start_with_bayer(image) != 0)
        return -1;
    OcrLineRecord record;
    double first = -1;
    for (;;) {
        const bool done = idle();
        while (nelvo_proc_get_result(&record) == 0) {
            if (first < 0)
                first = msSince(t0);
        }
        if (done)
            return first < 0 ? msSince(t0) : first;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_ocr_cancel PAGE_IMAGE SMALL_PAGE_IMAGE [ROUNDS]\n");
        return 2;
    }
    const cv::Mat page = cv::imread(argv[1], cv::IMREAD_UNCHANGED);
    const cv::Mat small = cv::imread(argv[2], cv::IMREAD_UNCHANGED);
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    if (page.empty() || small.empty()) {
        std::fprintf(stderr, "bench_ocr_cancel: cannot read the images\n");
        return 2;
    }
    if (nelvo_proc_init("", 1) != 0)
        return 1;
    nelvo_proc_wait_ready(60000);
    firstLine(small); // warm up

    std::vector<double> fresh, cancelReturn, afterCancel;
    for (int r = 0; r < rounds; ++r) {
        fresh.push_back(firstLine(small));
        for (int delay : {50, 400, 1200}) {
            nelvo_proc_start_with_bayer(page);
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            const Clock::time_point t0 = Clock::now();
            nelvo_proc_cancel();
            const bool wasIdle = idle();
            cancelReturn.push_back(msSince(t0));
            if (!wasIdle)
                std::printf("status not Idle after cancel\n");
            afterCancel.push_back(firstLine(small));
        }
    }
    std::printf("cancel_return_ms_median=%.3f max=%.3f\n", median(cancelReturn),
                *std::max_element(cancelReturn.begin(), cancelReturn.end()));
    std::printf("next_first_line_ms_median idle=%.0f after_cancel=%.0f max_after_cancel=%.0f\n", median(fresh),
                median(afterCancel), *std::max_element(afterCancel.begin(), afterCancel.end()));
    nelvo_proc_end();
    return 0;
}
