#pragma once
// The recognition engine behind the library's plain functions: one worker
// thread that owns Tesseract, a queue of finished lines, and a generation
// number that lets a cancel return at once while the worker drops the rest.
#include "nelvoocr.h"

#include <opencv2/core/mat.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tesseract {
class TessBaseAPI;
class ETEXT_DESC;
}

namespace nelvo::ocr {

struct Line
{
    int paragraph = 0;
    std::string language; // device code
    std::string text;     // UTF-8, no line end
};

class Engine
{
public:
    Engine() = default;
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    int init(const std::string& dataFolder, std::uint64_t mask);
    int setLanguage(std::uint64_t mask);
    int setLeftToRight(bool leftToRight);
    void setForceSingleColumn(bool force) { m_forceSingleColumn = force; }
    bool forceSingleColumn() const { return m_forceSingleColumn; }
    int start(const cv::Mat& image);
    bool isOcring() const;
    // Waits until the languages last set are loaded (or failed to load).
    bool waitReady(int timeoutMs);
    bool takeLine(Line& line);
    void cancel();
    void end();

    bool cancelled(std::uint64_t generation) const { return m_generation.load() != generation || m_stopping.load(); }

    // Counter-clockwise turn the last page needed, in degrees.
    std::atomic<int> lastOrientation{0};

    // The recognition data folder in use and the languages of a mask that are installed there.
    std::string tessdataDir() const;
    std::vector<std::string> installedLanguages(std::uint64_t mask) const;

private:
    struct Job
    {
        std::uint64_t generation = 0;
        cv::Mat image;
        std::string languages; // "+"-joined recognition languages, main one first
        bool singleColumn = false;
    };

    // One line as Tesseract read it, with what decides its language and trust.
    struct Recognised
    {
        std::string text;
        std::string language; // recognition language with the most confident letters
        std::map<std::string, double> votes; // confident letters per recognition language
        double confidenceSum = 0; // confidence times letters
        int chars = 0;
        int words = 0;
        double meanConfidence() const { return chars > 0 ? confidenceSum / chars : 0; }
    };

    void run();
    static cv::Mat canvasOf(const cv::Mat& grey, const std::vector<cv::Rect>& lines, size_t first, size_t last);
    bool recogniseCanvas(const cv::Mat& canvas, tesseract::ETEXT_DESC& monitor, std::vector<Recognised>& found);
    static cv::Mat probeCanvas(const cv::Mat& grey, const std::vector<std::vector<cv::Rect>>& paragraphs);
    // Mean confidence of a canvas' letters, 0 for too few; found (may be null) gets what was read.
    double probeConfidence(const cv::Mat& canvas, tesseract::ETEXT_DESC& monitor,
                           std::vector<Recognised>* found = nullptr);
    // Turns grey upright and finds its paragraphs; returns the counter-clockwise turn made.
    // When the page's first lines settled the question, firstRead gets what they read.
    int orient(cv::Mat& grey, int mode, std::vector<std::vector<cv::Rect>>& paragraphs, tesseract::ETEXT_DESC& monitor,
               std::vector<Recognised>& firstRead);
    void recognise(Job& job);
    bool ensureLoaded(const std::string& languages);
    // Finds paragraphs (line boxes in reading order) with a Tesseract page segmentation mode.
    void layout(const cv::Mat& grey, int mode, std::vector<std::vector<cv::Rect>>& paragraphs);
    void emitLine(std::uint64_t generation, Line line);
    static std::vector<std::string> installedIn(const std::string& dir, std::uint64_t mask);
    static std::string languageString(const std::string& dir, std::uint64_t mask, bool leftToRight);

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::thread m_worker;
    bool m_initialised = false;
    std::string m_dataFolder;
    std::string m_tessdata;
    std::uint64_t m_mask = 1;
    bool m_leftToRight = true;
    std::atomic<bool> m_forceSingleColumn{false};

    std::atomic<std::uint64_t> m_generation{0};
    std::atomic<bool> m_stopping{false};
    bool m_ocring = false;       // a job is queued or running (guarded by m_mutex)
    bool m_hasJob = false;
    Job m_job;
    std::deque<Line> m_lines;    // lines of the current generation
    std::string m_preload;       // languages to load while idle
    std::string m_preloadDone;   // the last languages the worker tried to load

    // Worker thread only.
    std::unique_ptr<tesseract::TessBaseAPI> m_api;
    std::string m_loaded;
};

} // namespace nelvo::ocr
