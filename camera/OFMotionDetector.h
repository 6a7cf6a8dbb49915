#pragma once
// Dominant image motion between consecutive previews: a least-squares
// gradient flow over the pixels that changed most, first over the whole
// frame and then in nine 40 x 40 regions around the centre. Camera thread.
#include <opencv2/core.hpp>

// Histogram of the grey values inside r clipped to the image without its
// one-pixel border; an empty intersection leaves every bin 0.
void build_histogram(const cv::Mat& grey, const cv::Rect& r, int hist[256]);

// d = |b - a| inside r (zero elsewhere) and the histogram of those values.
void build_diff(const cv::Mat& a, const cv::Mat& b, cv::Mat& d, int hist[256], const cv::Rect& r);
// The grey level at or above which at least the n most-changed pixels lie.
int find_threshold(const int hist[256], int n);
// 2 x 2 least-squares solution; (0, 0) when the system is degenerate.
void findOF(float sxx, float syy, float sxy, float sxt, float syt, float& fx, float& fy);
// Flow in one rectangle; fx, fy carry the prior in and the result out.
bool CalcMotionInRect(const cv::Mat& cur, const cv::Mat& prev, const cv::Mat& diff, const cv::Rect& r, int n,
                      float& fx, float& fy, float k, bool force);

class COFMotionDetector
{
public:
    cv::Point2f GetMotion(const cv::Mat& img);
    void Init(const cv::Mat& img);
    bool IsInitialized() const { return m_bInitialized; }
    void Clear();

    const cv::Rect& region(int i) const { return m_regions[i]; }

private:
    bool m_bInitialized = false;
    cv::Mat m_prev;
    cv::Mat m_diff;
    cv::Mat m_cur;
    int m_hist[256] = {};
    int m_nChangedPixels = 300;
    int m_nWidth = 0;
    int m_nHeight = 0;
    cv::Rect m_regions[9];
};
