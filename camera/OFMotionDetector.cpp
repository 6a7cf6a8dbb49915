/*
 * Estimates the dominant motion between consecutive 8-bit grey frames. GetMotion copies each frame
 * into m_cur, writes |m_cur - m_prev| into m_diff, and fits a least-squares gradient flow only
 * over pixels whose difference reaches a histogram threshold. A forced pass over the whole frame
 * gives a prior, then each of the nine regions is fitted against that prior and the region with
 * the longest flow wins. The frame then becomes m_prev. The region centre and the working
 * histogram are file-scope, so every detector instance shares them.
 */
#include "OFMotionDetector.h"

#include <cmath>
#include <cstring>

namespace {
// Centre of the first frame of the run; the region grid never moves after.
float cx = 0.f;
float cy = 0.f;
// Never cleared once set: later Init calls, on any instance and with any frame size, keep the
// first frame's centre.
bool centreSet = false;
// Working histogram of CalcMotionInRect; camera thread only.
int pHist[256];

// Counts rows of grey values into hist. Four partial histograms: the
// difference images are mostly one value, and counting into one bin
// serialises every increment.
void countRows(const cv::Mat& img, const cv::Rect& c, int hist[256])
{
    // Local and zeroed on every call; only the sum of the four partials is added to hist.
    int part[4][256] = {};
    for (int y = c.y; y < c.y + c.height; ++y) {
        const uchar* row = img.ptr<uchar>(y) + c.x;
        int x = 0;
        for (; x + 4 <= c.width; x += 4) {
            ++part[0][row[x]];
            ++part[1][row[x + 1]];
            ++part[2][row[x + 2]];
            ++part[3][row[x + 3]];
        }
        // Tail for widths not a multiple of 4: width 10 counts two blocks of four, then the last 2
        // pixels go to part[0].
        for (; x < c.width; ++x)
            ++part[0][row[x]];
    }
    // Adds to hist rather than overwriting it; both callers zero hist first.
    for (int i = 0; i < 256; ++i)
        hist[i] += part[0][i] + part[1][i] + part[2][i] + part[3][i];
}

// Drops the one-pixel border because the flow reads x-1, x+1 and the rows above and below; for 640
// x 480 the inner rectangle is (1, 1, 638, 478).
cv::Rect innerRect(const cv::Mat& m, const cv::Rect& r)
{
    const cv::Rect inner(1, 1, std::max(m.cols - 2, 0), std::max(m.rows - 2, 0));
    return r & inner;
}
} // namespace

void build_histogram(const cv::Mat& grey, const cv::Rect& r, int hist[256])
{
    std::memset(hist, 0, 256 * sizeof(int));
    countRows(grey, innerRect(grey, r), hist);
}

void build_diff(const cv::Mat& a, const cv::Mat& b, cv::Mat& d, int hist[256], const cv::Rect& r)
{
    std::memset(hist, 0, 256 * sizeof(int));
    // r is clipped to the smallest of the three images so every row and column read exists in all
    // of them.
    const cv::Rect c = r & cv::Rect(0, 0, std::min({a.cols, b.cols, d.cols}), std::min({a.rows, b.rows, d.rows}));
    // The fast path applies only when the clipped rectangle is the whole of d and all three sizes
    // match; otherwise d is cleared and the difference and histogram are built pixel by pixel
    // inside c.
    if (c.size() == d.size() && a.size() == d.size() && b.size() == d.size()) {
        // The whole frame, every frame: vectorised difference, then count.
        cv::absdiff(b, a, d);
        countRows(d, c, hist);
        return;
    }
    d.setTo(0);
    for (int y = c.y; y < c.y + c.height; ++y) {
        const uchar* pa = a.ptr<uchar>(y);
        const uchar* pb = b.ptr<uchar>(y);
        uchar* pd = d.ptr<uchar>(y);
        for (int x = c.x; x < c.x + c.width; ++x) {
            const int v = std::abs(int(pb[x]) - int(pa[x]));
            pd[x] = uchar(v);
            ++hist[v];
        }
    }
}

// Walks bins from 255 down and returns one below the bin where the count reaches n: 120 pixels at
// 255 and 200 at 254 with n = 300 give sums 120 then 320 and level 253. If n is never reached it
// returns 0; n <= 0 returns 255.
int find_threshold(const int hist[256], int n)
{
    if (n <= 0)
        return 255;
    int sum = 0;
    int level = 255;
    for (int bin = 255; bin >= 0 && sum < n && level > 0; --bin) {
        sum += hist[bin];
        --level;
    }
    return level;
}

// Closed-form 2 x 2 solve with determinant sxx*syy - sxy^2; a determinant within 1 of zero gives
// (0, 0).
void findOF(float sxx, float syy, float sxy, float sxt, float syt, float& fx, float& fy)
{
    const float det = sxx * syy - sxy * sxy;
    if (std::fabs(det) > 1.f) {
        fx = (syy * sxt - sxy * syt) / det;
        fy = (sxy * sxt - sxx * syt) / det;
    } else {
        fx = fy = 0.f;
    }
}

bool CalcMotionInRect(const cv::Mat& cur, const cv::Mat& prev, const cv::Mat& diff, const cv::Rect& r, int n,
                      float& fx, float& fy, float k, bool force)
{
    build_histogram(diff, r, pHist);
    const int threshold = find_threshold(pHist, n);
    // Intersecting the inner rectangles of all three images keeps every neighbour read at x +- 1
    // and one row up or down inside the images.
    const cv::Rect c = innerRect(diff, r) & innerRect(cur, r) & innerRect(prev, r);
    // step1 is the row stride in elements, which for 8-bit images is bytes, so pp[x + sp] is the
    // pixel one row below on the same row pointer.
    const size_t sc = cur.step1();
    const size_t sp = prev.step1();
    int m = 0;
    float sxx = 0, syy = 0, sxy = 0, sxt = 0, syt = 0;
    for (int y = c.y; y < c.y + c.height; ++y) {
        const uchar* d = diff.ptr<uchar>(y);
        const uchar* pc = cur.ptr<uchar>(y);
        const uchar* pp = prev.ptr<uchar>(y);
        for (int x = c.x; x < c.x + c.width; ++x) {
            if (d[x] < threshold)
                continue;
            // Spatial gradients add the central differences of both frames; gt is the change at
            // the pixel between them.
            const float gx = float(int(pp[x + 1]) - pp[x - 1] + int(pc[x + 1]) - pc[x - 1]);
            const float gy = float(int(pp[x + sp]) - pp[x - sp] + int(pc[x + sc]) - pc[x - sc]);
            const float gt = float(int(pc[x]) - pp[x]);
            // Without force, a pixel is skipped when its gradient projected on the prior flow does
            // not share gt's sign, so only pixels consistent with the prior take part.
            if (!force && (gx * fx + gy * fy) * gt <= 0)
                continue;
            ++m;
            sxx += gx * gx;
            syy += gy * gy;
            sxy += gx * gy;
            sxt += gx * gt;
            syt += gy * gt;
        }
    }
    if (!force) {
        // Rejects a count m too close to n/2: with n = 300 and k = 0.5 the region is accepted only
        // when (0.5 * (m - 150))^2 >= 300, that is m <= 115 or m >= 185.
        const float dev = k * float(m - n / 2);
        if (dev * dev < float(n)) {
            fx = fy = 0.f;
            return false;
        }
    }
    findOF(sxx, syy, sxy, sxt, syt, fx, fy);
    fx *= 4.f;
    fy *= 4.f;
    return true;
}

void COFMotionDetector::Init(const cv::Mat& img)
{
    m_nWidth = img.cols;
    m_nHeight = img.rows;
    // Init diffs the frame against a zero m_prev and then makes it m_prev; when GetMotion calls
    // Init, the same frame is then compared with itself and yields (0, 0).
    m_prev = cv::Mat::zeros(m_nHeight, m_nWidth, CV_8UC1);
    m_diff = cv::Mat::zeros(m_nHeight, m_nWidth, CV_8UC1);
    m_cur = cv::Mat::zeros(m_nHeight, m_nWidth, CV_8UC1);
    img.copyTo(m_cur);
    build_diff(m_prev, m_cur, m_diff, m_hist, cv::Rect(0, 0, m_nWidth, m_nHeight));
    m_cur.copyTo(m_prev);
    if (!centreSet) {
        cx = float(m_nWidth / 2);
        cy = float(m_nHeight / 2);
        centreSet = true;
    }
    int i = 0;
    // A 3 x 3 grid of 40 x 40 regions with top-left corners 60 and 20 before and 20 after the
    // centre: for 320 x 240 the corners are x 100, 140, 180 and y 60, 100, 140.
    for (float y : {cy - 60, cy - 20, cy + 20})
        for (float x : {cx - 60, cx - 20, cx + 20})
            m_regions[i++] = cv::Rect(int(x), int(y), 40, 40);
    m_bInitialized = true;
}

void COFMotionDetector::Clear()
{
    // Zeroes the buffers but keeps m_bInitialized, the size and the regions, so the next frame is
    // compared with a black m_prev.
    for (cv::Mat* m : {&m_prev, &m_diff, &m_cur})
        if (!m->empty())
            m->setTo(0);
}

cv::Point2f COFMotionDetector::GetMotion(const cv::Mat& img)
{
    // Only single-channel 8-bit frames are processed, since the code reads pixels as uchar.
    if (img.empty() || img.type() != CV_8UC1)
        return {0.f, 0.f};
    if (!m_bInitialized)
        Init(img);
    // A frame of another size (a mode change) cannot be compared with the last one.
    if (img.cols != m_nWidth || img.rows != m_nHeight)
        return {0.f, 0.f};
    img.copyTo(m_cur);
    const cv::Rect whole(0, 0, m_nWidth, m_nHeight);
    build_diff(m_prev, m_cur, m_diff, m_hist, whole);

    float ux = 0.f, uy = 0.f;
    // The forced pass starts from (0, 0) and always solves, giving the prior that each region
    // starts from.
    CalcMotionInRect(m_cur, m_prev, m_diff, cv::Rect(1, 1, m_nWidth - 2, m_nHeight - 2), m_nChangedPixels, ux, uy,
                     0.5f, true);
    float best = 0.f;
    cv::Point2f result(0.f, 0.f);
    for (const cv::Rect& r : m_regions) {
        float fx = ux, fy = uy;
        if (CalcMotionInRect(m_cur, m_prev, m_diff, r, m_nChangedPixels, fx, fy, 0.5f, false)) {
            const float len = fx * fx + fy * fy;
            if (len > best) {
                best = len;
                result = {fx, fy};
            }
        }
    }
    // A winning squared length of at most 1e-6 is reported as no motion.
    if (best <= 1e-6f)
        result = {0.f, 0.f};
    // Skipped on the early returns, so a rejected or mis-sized frame leaves m_prev as the last
    // accepted frame.
    m_cur.copyTo(m_prev);
    return result;
}
