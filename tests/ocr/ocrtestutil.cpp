/*
 * Shared machinery for the OCR tests: it finds test pages and their ground-truth text under the
 * source tree and scores recognised text by character error rate. `recognise` starts the library
 * on a Bayer image, then `collectLines` polls the library's status string and drains its result
 * records until the status reads "Idle" or the deadline passes. `rawMosaic` builds a camera-like
 * input by giving the colour channels unequal gains before `ocr::makeMosaic` samples them. The
 * scorer normalises whitespace and decodes UTF-8 so that errors are counted per character rather
 * than per byte.
 */
#include "ocrtestutil.h"

#include "imageprep.h"
#include "testsupport.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace nelvo::test {

std::string testPagePath(const std::string& file)
{
    return sourceDir() + "/tests/data/ocr/" + file;
}

cv::Mat readTestPage(const std::string& file)
{
    // `IMREAD_UNCHANGED` keeps the stored channel count and bit depth, so 16-bit or alpha pages
    // reach the code under test as they are.
    return cv::imread(testPagePath(file), cv::IMREAD_UNCHANGED);
}

std::string readTrueText(const std::string& name)
{
    // Binary mode keeps any CR bytes, which `normaliseText` later folds into spaces. A missing
    // file yields an empty string.
    std::ifstream in(testPagePath(name + ".gt.txt"), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string normaliseText(const std::string& text)
{
    std::string out;
    // `space` only becomes true once something has been written, and a pending space is written
    // only before the next visible character. Leading and trailing whitespace therefore vanish: "
    // a \n b " becomes "a b".
    bool space = false;
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            space = !out.empty();
        } else {
            if (space)
                out += ' ';
            space = false;
            out += c;
        }
    }
    return out;
}

namespace {

// Turns UTF-8 into code points, with the lead byte choosing the sequence length. For example, C3
// A9 gives ((0xC3 & 0x1F) << 6) | (0xA9 & 0x3F) = 0xE9. A sequence cut short at the end uses only
// the bytes present.
std::u32string toCodePoints(const std::string& s)
{
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k < len && i + k < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out += cp;
        i += len;
    }
    return out;
}

} // namespace

// Levenshtein distance over code points divided by the truth length: "cat" against "cart" is 1
// edit / 4 = 0.25. The rate can exceed 1.0 when the prediction is much longer than the truth.
double characterErrorRate(const std::string& predicted, const std::string& truth)
{
    const std::u32string a = toCodePoints(normaliseText(predicted));
    const std::u32string b = toCodePoints(normaliseText(truth));
    if (b.empty())
        return a.empty() ? 0.0 : 1.0;
    // Two rolling rows keep memory proportional to the truth length. The first row holds the
    // distance from an empty prefix, which is j insertions.
    std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        prev[j] = int(j);
    for (size_t i = 1; i <= a.size(); ++i) {
        cur[0] = int(i);
        for (size_t j = 1; j <= b.size(); ++j)
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
        // After the swap, `prev` holds row i. With an empty prediction no row is computed, so the
        // result is |b| / |b| = 1.0.
        std::swap(prev, cur);
    }
    return double(prev[b.size()]) / double(b.size());
}

std::string joinedText(const std::vector<OcrLine>& lines)
{
    std::string out;
    for (const OcrLine& l : lines)
        out += l.text + "\n";
    return out;
}

std::string libraryStatus()
{
    // The buffer starts zeroed and is read with `strnlen` bounded by its size, so a status that
    // fills the buffer without a terminator is still read safely.
    char status[kNelvoOcrStatusSize] = {};
    nelvo_proc_get_status(status);
    return std::string(status, strnlen(status, sizeof status));
}

OcrRun collectLines(int timeoutMs)
{
    OcrRun run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    OcrLineRecord record;
    while (std::chrono::steady_clock::now() < deadline) {
        // The status is sampled before draining. After "Idle" is seen, the records waiting in that
        // same pass are still collected before the loop breaks, so late lines are kept.
        const std::string status = libraryStatus();
        while (nelvo_proc_get_result(&record) == 0) {
            // Only the first line decides `lineBeforeIdle`: it must arrive while the sampled
            // status was "Ocring".
            if (run.lines.empty() && status == "Ocring")
                run.lineBeforeIdle = true;
            run.lines.push_back({record.nParagraph,
                                 std::string(record.szLanguage, strnlen(record.szLanguage, sizeof record.szLanguage)),
                                 std::string(record.szText, strnlen(record.szText, sizeof record.szText))});
        }
        if (status == "Idle") {
            run.finished = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return run;
}

OcrRun recognise(const cv::Mat& image, int timeoutMs)
{
    // A failed start returns a default `OcrRun`: no lines and `finished` false.
    if (nelvo_proc_start_with_bayer(image) != 0)
        return {};
    return collectLines(timeoutMs);
}

cv::Mat rawMosaic(const cv::Mat& image)
{
    cv::Mat bgr;
    // Grey and BGRA inputs become three-channel BGR, so the split below always yields blue, green
    // and red planes.
    if (image.channels() == 1)
        cv::cvtColor(image, bgr, cv::COLOR_GRAY2BGR);
    else if (image.channels() == 4)
        cv::cvtColor(image, bgr, cv::COLOR_BGRA2BGR);
    else
        bgr = image.clone();
    std::vector<cv::Mat> planes;
    cv::split(bgr, planes);
    // Green keeps full gain, so the mosaic's green samples outweigh red and blue, as they would
    // before white balance.
    planes[0] *= 0.55; // blue
    planes[2] *= 0.70; // red
    cv::merge(planes, bgr);
    return ocr::makeMosaic(bgr);
}

} // namespace nelvo::test
