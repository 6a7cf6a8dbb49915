// nelvo-ocr: reads page images through libNelvoOcr the way the device does,
// printing each line as it arrives. Service tool and benchmark driver.
#include "imageprep.h"
#include "nelvoocr.h"
#include "paths.h"

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

void usage()
{
    std::fprintf(stderr, "usage: nelvo-ocr IMAGE... [--mosaic] [--mask N] [--single-column]\n"
                         "  --mosaic         hand the library the RGGB mosaic a camera would deliver\n"
                         "  --mask N         64-bit language mask, decimal or 0x hex (default 1, English)\n"
                         "  --single-column  read the page as one column\n");
}

bool parseMask(const std::string& text, std::uint64_t& mask)
{
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty() || digits.size() > (hex ? 16u : 20u))
        return false;
    std::uint64_t value = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        const std::uint64_t base = hex ? 16 : 10;
        if (value > (UINT64_MAX - d) / base)
            return false;
        value = value * base + d;
    }
    mask = value;
    return true;
}

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> images;
    bool mosaic = false, singleColumn = false;
    std::uint64_t mask = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--mosaic") {
            mosaic = true;
        } else if (a == "--single-column") {
            singleColumn = true;
        } else if (a == "--mask") {
            if (i + 1 >= argc || !parseMask(argv[i + 1], mask)) {
                std::fprintf(stderr, "nelvo-ocr: --mask needs a number, decimal or 0x hex\n");
                return 2;
            }
            ++i;
        } else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "nelvo-ocr: unknown option %s\n", a.c_str());
            usage();
            return 2;
        } else {
            images.push_back(a);
        }
    }
    if (images.empty()) {
        usage();
        return 2;
    }

    // Our own line says which file could not be read; OpenCV's would only add noise.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
    const std::string dataFolder = nelvo::path("/opt/nelvo/Distrib");
    if (const int rc = nelvo_proc_init(dataFolder.c_str(), mask); rc != 0) {
        std::fprintf(stderr, "nelvo-ocr: language mask 0x%llx refused (code %d)\n", static_cast<unsigned long long>(mask), rc);
        nelvo_proc_end();
        return 2;
    }
    nelvo_proc_set_force_single_column(singleColumn);
    // On the device the languages are loaded long before the first page.
    nelvo_proc_wait_ready(60000);

    int status = 0;
    bool firstImage = true;
    for (const std::string& file : images) {
        cv::Mat image;
        try {
            image = cv::imread(file, cv::IMREAD_UNCHANGED);
        } catch (const cv::Exception& e) {
            image.release();
        }
        if (image.empty()) {
            std::fprintf(stderr, "nelvo-ocr: cannot read image %s\n", file.c_str());
            status = 2;
            continue;
        }
        if (mosaic)
            image = nelvo::ocr::makeMosaic(image);
        if (!firstImage)
            std::fputs("\n", stdout);
        firstImage = false;

        const Clock::time_point t0 = Clock::now();
        long long firstLine = -1;
        int lines = 0;
        int lastParagraph = 0;
        if (const int rc = nelvo_proc_start_with_bayer(image); rc != 0) {
            std::fprintf(stderr, "nelvo-ocr: recognition of %s not started (code %d)\n", file.c_str(), rc);
        } else {
            char state[kNelvoOcrStatusSize];
            OcrLineRecord record;
            for (;;) {
                nelvo_proc_get_status(state);
                const bool idle = std::strcmp(state, "Idle") == 0;
                // Lines produced before the status turned idle are still waiting.
                while (nelvo_proc_get_result(&record) == 0) {
                    if (firstLine < 0)
                        firstLine = msSince(t0);
                    if (lines > 0 && record.nParagraph != lastParagraph)
                        std::fputs("\n", stdout);
                    lastParagraph = record.nParagraph;
                    std::printf("%s\n", record.szText);
                    ++lines;
                }
                std::fflush(stdout);
                if (idle)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        std::fprintf(stderr, "nelvo-ocr: %s first_line_ms=%lld total_ms=%lld lines=%d\n", file.c_str(), firstLine,
                     msSince(t0), lines);
    }
    nelvo_proc_end();
    return status;
}
