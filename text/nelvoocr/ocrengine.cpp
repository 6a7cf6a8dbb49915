#include "ocrengine.h"

#include "imageprep.h"
#include "nelvolanguages.h"

#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <opencv2/imgproc.hpp>

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cctype>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sys/stat.h>

namespace nelvo::ocr {

namespace {

// Below this Tesseract's orientation guess is no better than chance on
// pages with little text; an upright page is by far the most common case.
constexpr float kMinOrientationConfidence = 2.0f;
// The first lines should be out quickly, later ones in fewer, larger steps.
constexpr int kFirstChunkLines = 2;
constexpr int kChunkLines = 10;
// Larger pictures carry no more text detail, only cost.
constexpr int kMaxSide = 8000;
// Pictures come without a resolution; pages on the tray and scans are near this.
constexpr int kResolution = 300;
// Ink profile ratio (along rows against along columns) below which the lines run up and down.
constexpr double kSidewaysRatio = 0.6;
constexpr double kClearRatio = 3.0;
// Smaller skews do not make line boxes overlap.
constexpr double kMinSkew = 0.3;
// Orientation probe: lines read, confidence that settles it at once, and the
// lead a turned reading needs.
constexpr size_t kProbeLines = 3;
constexpr double kSureConfidence = 75;
constexpr double kFlipMargin = 10;
// A reading this confident, far ahead of the same lines upside down, is the right way round.
constexpr double kLikelyConfidence = 60;
constexpr double kClearMargin = 30;
// Ink evidence below minus this turns the page over before the first try.
constexpr double kUpsideDownEvidence = 0.1;
// Ink evidence beyond this either way is seldom wrong.
constexpr double kClearEvidence = 0.2;
constexpr int kProbeMinChars = 5;
constexpr int kFirstLinesMinChars = 12;
// Longest side of the picture the layout is found on.
constexpr int kLayoutSide = 2000;

const bool kDebug = std::getenv("NELVO_OCR_DEBUG") != nullptr;

using Clock = std::chrono::steady_clock;
double msSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void debugLog(const char* what, Clock::time_point t0)
{
    if (kDebug)
        std::fprintf(stderr, "libNelvoOcr: %s at %.0f ms\n", what, msSince(t0));
}

void logWarning(const std::string& text)
{
    std::fprintf(stderr, "libNelvoOcr: %s\n", text.c_str());
}

bool isFile(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDir(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Rough test for a character that is part of a word: ASCII letters and
// digits, and everything beyond Latin-1 punctuation that is not a symbol block.
bool hasWordCharacter(const std::string& utf8)
{
    for (size_t i = 0; i < utf8.size();) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        unsigned cp = c;
        int len = 1;
        if (c >= 0xF0 && i + 3 < utf8.size()) {
            cp = ((c & 0x07u) << 18) | ((utf8[i + 1] & 0x3Fu) << 12) | ((utf8[i + 2] & 0x3Fu) << 6) | (utf8[i + 3] & 0x3Fu);
            len = 4;
        } else if (c >= 0xE0 && i + 2 < utf8.size()) {
            cp = ((c & 0x0Fu) << 12) | ((utf8[i + 1] & 0x3Fu) << 6) | (utf8[i + 2] & 0x3Fu);
            len = 3;
        } else if (c >= 0xC0 && i + 1 < utf8.size()) {
            cp = ((c & 0x1Fu) << 6) | (utf8[i + 1] & 0x3Fu);
            len = 2;
        }
        i += len;
        if (cp < 0x80) {
            if ((cp >= '0' && cp <= '9') || ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z'))
                return true;
        } else if (cp >= 0xC0 && !(cp >= 0x2000 && cp <= 0x2BFF) && !(cp >= 0x3000 && cp <= 0x303F)
                   && !(cp >= 0xFF00 && cp <= 0xFF0F) && cp != 0xD7 && cp != 0xF7) {
            return true;
        }
    }
    return false;
}

std::string trimmed(const char* text)
{
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r' || s.back() == '\t'))
        s.pop_back();
    size_t start = 0;
    while (start < s.size() && (s[start] == ' ' || s[start] == '\t'))
        ++start;
    return s.substr(start);
}

// Short words and letters that tell the common languages apart; Tesseract's
// own choice per word only says which model read it first well enough.
struct LanguageHints
{
    const char* tesseract;
    std::vector<std::string> words;
    std::vector<std::string> letters;
};

const std::vector<LanguageHints>& languageHints()
{
    static const std::vector<LanguageHints> hints = {
        {"eng", {"the", "and", "of", "to", "in", "is", "that", "for", "with", "as", "on", "was", "it", "he", "she", "you",
                 "are", "by", "this", "be", "at", "his", "her", "from", "have", "not", "but", "which", "had", "were", "they"},
         {}},
        {"fra", {"le", "la", "les", "des", "du", "de", "et", "est", "un", "une", "dans", "pour", "que", "qui", "sur", "au",
                 "aux", "ce", "ces", "il", "elle", "ne", "pas", "par", "sont", "avec", "se", "son", "sa", "leur", "ou",
                 "où", "à", "était", "étaient", "très", "nous", "vous"},
         {"é", "è", "ê", "à", "ç", "ù", "â", "î", "ô", "û", "ë", "ï", "œ"}},
        {"deu", {"der", "die", "das", "und", "ist", "nicht", "mit", "den", "von", "zu", "dem", "des", "ein", "eine", "im",
                 "auf", "für", "sich", "auch", "als", "wird", "werden", "sind", "bei", "oder", "einer", "zur", "zum"},
         {"ä", "ö", "ü", "ß", "Ä", "Ö", "Ü"}},
        {"spa", {"el", "la", "los", "las", "de", "y", "que", "en", "un", "una", "por", "con", "para", "del", "se", "es",
                 "al", "lo", "como", "más", "su", "sus", "pero"},
         {"ñ", "¿", "¡", "á", "í", "ó", "ú"}},
        {"ita", {"il", "la", "di", "che", "e", "un", "una", "per", "non", "con", "del", "della", "le", "gli", "nel", "è",
                 "sono", "alla", "dei", "come", "delle", "anche"},
         {"ì", "ò", "è", "à", "ù"}},
        {"por", {"o", "a", "os", "as", "de", "do", "da", "dos", "das", "e", "que", "em", "um", "uma", "para", "com", "não",
                 "por", "mais"},
         {"ã", "õ", "ç", "á", "é", "ê", "ó"}},
        {"nld", {"de", "het", "een", "en", "van", "is", "dat", "op", "te", "zijn", "niet", "met", "voor", "ook", "aan"}, {"ij"}},
    };
    return hints;
}

std::string lowerAscii(std::string w)
{
    for (char& c : w) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return w;
}

// The loaded language that best explains a line: Tesseract's per-word
// choice (a share of the line), common short words and telltale letters.
std::string judgeLanguage(const std::string& text, const std::map<std::string, double>& votes,
                          const std::vector<std::string>& loaded)
{
    double total = 0;
    for (const auto& [lang, v] : votes)
        total += v;
    std::vector<std::string> words;
    {
        std::string w;
        for (char c : text + " ") {
            const unsigned char u = static_cast<unsigned char>(c);
            if (u >= 0x80 || std::isalpha(u) || c == '\'') {
                w += c;
            } else if (!w.empty()) {
                words.push_back(lowerAscii(w));
                w.clear();
            }
        }
    }
    std::string best;
    double bestScore = -1;
    for (const std::string& lang : loaded) {
        double score = total > 0 ? 2.0 * (votes.count(lang) ? votes.at(lang) : 0.0) / total : 0.0;
        for (const LanguageHints& h : languageHints()) {
            if (lang != h.tesseract)
                continue;
            for (const std::string& w : words) {
                if (std::find(h.words.begin(), h.words.end(), w) != h.words.end())
                    score += 1.0;
                for (const std::string& letter : h.letters) {
                    for (size_t at = w.find(letter); at != std::string::npos; at = w.find(letter, at + letter.size()))
                        score += 0.5;
                }
            }
        }
        if (score > bestScore) {
            bestScore = score;
            best = lang;
        }
    }
    return best;
}

struct CancelContext
{
    const Engine* engine;
    std::uint64_t generation;
};

} // namespace

Engine::~Engine()
{
    end();
}

std::string Engine::tessdataDir() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tessdata;
}

std::vector<std::string> Engine::installedLanguages(std::uint64_t mask) const
{
    return installedIn(tessdataDir(), mask);
}

std::vector<std::string> Engine::installedIn(const std::string& dir, std::uint64_t mask)
{
    std::vector<std::string> result;
    for (const OcrLanguage& l : kOcrLanguages) {
        if ((mask >> l.bit) & 1u) {
            if (isFile(dir + "/" + std::string(l.tesseract) + ".traineddata"))
                result.emplace_back(l.tesseract);
        }
    }
    return result;
}

std::string Engine::languageString(const std::string& dir, std::uint64_t mask, bool leftToRight)
{
    std::vector<std::string> langs = installedIn(dir, mask);
    if (!leftToRight) {
        // A right-to-left main language makes the layout order columns right to left.
        auto rtl = std::find_if(langs.begin(), langs.end(), [](const std::string& l) { return l == "ara" || l == "heb"; });
        if (rtl != langs.end())
            std::rotate(langs.begin(), rtl, rtl + 1);
    }
    std::string joined;
    for (const std::string& l : langs)
        joined += (joined.empty() ? "" : "+") + l;
    return joined;
}

int Engine::init(const std::string& dataFolder, std::uint64_t mask)
{
    end();
    std::vector<std::string> candidates;
    if (!dataFolder.empty())
        candidates.push_back(dataFolder + "/tessdata");
    if (const char* prefix = std::getenv("TESSDATA_PREFIX")) {
        candidates.emplace_back(prefix);
        candidates.push_back(std::string(prefix) + "/tessdata");
    }
    for (const char* dir : {"/usr/share/tesseract-ocr/5/tessdata", "/usr/share/tesseract-ocr/4.00/tessdata",
                            "/usr/share/tessdata", "/usr/local/share/tessdata"})
        candidates.emplace_back(dir);
    std::string tessdata;
    for (const std::string& dir : candidates) {
        if (isDir(dir) && (isFile(dir + "/eng.traineddata") || isFile(dir + "/osd.traineddata"))) {
            tessdata = dir;
            break;
        }
    }
    if (tessdata.empty())
        logWarning("no recognition data folder found");
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_dataFolder = dataFolder;
        m_tessdata = tessdata;
        m_initialised = true;
        m_ocring = false;
        m_hasJob = false;
        m_lines.clear();
        m_mask = 0;
    }
    m_worker = std::thread(&Engine::run, this);
    return setLanguage(mask);
}

int Engine::setLanguage(std::uint64_t mask)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_initialised)
            return NELVO_OCR_NOT_INITIALISED;
    }
    if (installedLanguages(mask).empty()) {
        char text[96];
        std::snprintf(text, sizeof text, "no installed recognition data for language mask 0x%llx",
                      static_cast<unsigned long long>(mask));
        logWarning(text);
        return NELVO_OCR_NO_LANGUAGE;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mask = mask;
    m_preload = languageString(m_tessdata, mask, m_leftToRight);
    m_wake.notify_all();
    return NELVO_OCR_OK;
}

int Engine::setLeftToRight(bool leftToRight)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_initialised)
        return NELVO_OCR_NOT_INITIALISED;
    m_leftToRight = leftToRight;
    return NELVO_OCR_OK;
}

int Engine::start(const cv::Mat& image)
{
    if (image.empty() || image.dims != 2)
        return NELVO_OCR_BAD_IMAGE;
    const int depth = image.depth();
    const int channels = image.channels();
    if ((depth != CV_8U && depth != CV_16U) || (channels != 1 && channels != 3 && channels != 4))
        return NELVO_OCR_BAD_IMAGE;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_initialised)
        return NELVO_OCR_NOT_INITIALISED;
    if (m_mask == 0)
        return NELVO_OCR_NO_LANGUAGE;
    if (m_ocring)
        return NELVO_OCR_BUSY;
    m_job.generation = ++m_generation;
    // The camera reuses its buffers; the page must not change under recognition.
    m_job.image = image.clone();
    m_job.languages = languageString(m_tessdata, m_mask, m_leftToRight);
    m_job.singleColumn = m_forceSingleColumn.load();
    m_hasJob = true;
    m_ocring = true;
    m_lines.clear();
    m_wake.notify_all();
    return NELVO_OCR_OK;
}

bool Engine::waitReady(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_wake.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return !m_initialised || (!m_preload.empty() && m_preload == m_preloadDone); })
        && m_initialised;
}

bool Engine::isOcring() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ocring;
}

bool Engine::takeLine(Line& line)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_lines.empty())
        return false;
    line = std::move(m_lines.front());
    m_lines.pop_front();
    return true;
}

void Engine::cancel()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The worker notices the new generation at its next check and drops its work.
    ++m_generation;
    m_hasJob = false;
    m_job.image.release();
    m_ocring = false;
    m_lines.clear();
}

void Engine::end()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        ++m_generation;
        m_hasJob = false;
        m_ocring = false;
        m_lines.clear();
        m_initialised = false;
        m_wake.notify_all();
    }
    if (m_worker.joinable())
        m_worker.join();
    m_stopping = false;
}

void Engine::emitLine(std::uint64_t generation, Line line)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_generation.load() == generation)
        m_lines.push_back(std::move(line));
}

void Engine::run()
{
    // OpenMP threads make Tesseract several times slower on a small board;
    // no parallel region started from this thread gets more than one thread.
    omp_set_num_threads(1);
    omp_set_max_active_levels(0);

    std::string preloadTried;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return m_stopping.load() || m_hasJob || (!m_preload.empty() && m_preload != preloadTried); });
        if (m_stopping)
            break;
        if (m_hasJob) {
            Job job = std::move(m_job);
            m_job = Job();
            m_hasJob = false;
            lock.unlock();
            recognise(job);
            job.image.release();
            lock.lock();
            if (m_generation.load() == job.generation)
                m_ocring = false;
            continue;
        }
        // Load the languages while idle, so that the next page starts at once.
        preloadTried = m_preload;
        const std::string langs = m_preload;
        lock.unlock();
        ensureLoaded(langs);
        lock.lock();
        m_preloadDone = langs;
        m_wake.notify_all();
    }
    lock.unlock();
    m_api.reset();
    m_loaded.clear();
}

bool Engine::ensureLoaded(const std::string& languages)
{
    if (m_api && m_loaded == languages)
        return true;
    m_api.reset();
    m_loaded.clear();
    if (languages.empty())
        return false;
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    // Tesseract's own chatter would end up among the program's output.
    const std::vector<std::string> names = {"debug_file"};
    const std::vector<std::string> values = {"/dev/null"};
    const std::string dir = tessdataDir();
    if (api->Init(dir.c_str(), languages.c_str(), tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) != 0) {
        logWarning("cannot load recognition data \"" + languages + "\" from " + dir);
        return false;
    }
    m_api = std::move(api);
    m_loaded = languages;
    return true;
}

void Engine::recognise(Job& job)
{
    const std::uint64_t gen = job.generation;
    const Clock::time_point t0 = Clock::now();
    bool mosaic = false;
    cv::Mat grey = toRecognitionGrey(job.image, &mosaic);
    job.image.release();
    if (grey.empty()) {
        logWarning("unusable image");
        return;
    }
    if (grey.cols < 16 || grey.rows < 16) {
        logWarning("image too small to hold text: " + std::to_string(grey.cols) + "x" + std::to_string(grey.rows));
        return;
    }
    if (std::max(grey.cols, grey.rows) > kMaxSide) {
        const double f = double(kMaxSide) / std::max(grey.cols, grey.rows);
        cv::resize(grey, grey, cv::Size(), f, f, cv::INTER_AREA);
    }
    if (cancelled(gen) || !ensureLoaded(job.languages) || cancelled(gen))
        return;

    debugLog(mosaic ? "mosaic demosaiced, languages loaded" : "grey ready, languages loaded", t0);

    CancelContext context{this, gen};
    tesseract::ETEXT_DESC monitor;
    monitor.cancel = [](void* data, int) {
        const auto* c = static_cast<const CancelContext*>(data);
        return c->engine->cancelled(c->generation);
    };
    monitor.cancel_this = &context;

    const int mode = job.singleColumn ? tesseract::PSM_SINGLE_COLUMN : tesseract::PSM_AUTO;
    std::vector<std::vector<cv::Rect>> paragraphs;
    std::vector<Recognised> firstRead;
    const int rotation = orient(grey, mode, paragraphs, monitor, firstRead);
    bool haveFirstRead = !firstRead.empty();
    debugLog("layout", t0);
    lastOrientation = rotation;
    if (kDebug)
        std::fprintf(stderr, "libNelvoOcr: turned by %d degrees, %zu paragraphs\n", rotation, paragraphs.size());
    if (cancelled(gen))
        return;

    const OcrLanguage* fallback = ocrLanguageByTesseract(job.languages.substr(0, job.languages.find('+')));
    std::vector<std::string> loaded;
    for (size_t from = 0; from <= job.languages.size();) {
        const size_t plus = job.languages.find('+', from);
        loaded.push_back(job.languages.substr(from, plus == std::string::npos ? std::string::npos : plus - from));
        if (plus == std::string::npos)
            break;
        from = plus + 1;
    }
    int paragraphNumber = 0;
    int chunkLimit = kFirstChunkLines;
    for (const std::vector<cv::Rect>& lines : paragraphs) {
        bool numbered = false;
        for (size_t first = 0; first < lines.size();) {
            const size_t last = std::min(lines.size(), first + chunkLimit);
            chunkLimit = kChunkLines;
            std::vector<Recognised> found;
            if (haveFirstRead) {
                // The orientation check read exactly these lines already.
                found = std::move(firstRead);
                haveFirstRead = false;
                first = last;
            } else {
                const cv::Mat canvas = canvasOf(grey, lines, first, last);
                first = last;
                if (canvas.empty())
                    continue;
                if (!recogniseCanvas(canvas, monitor, found) || cancelled(gen))
                    return;
            }
            debugLog("chunk", t0);
            for (Recognised& r : found) {
                const bool junk = !hasWordCharacter(r.text) && (r.words == 0 || r.meanConfidence() < 60);
                if (junk)
                    continue;
                const OcrLanguage* l = ocrLanguageByTesseract(
                    loaded.size() > 1 ? judgeLanguage(r.text, r.votes, loaded) : r.language);
                if (!l)
                    l = fallback;
                if (!numbered) {
                    ++paragraphNumber;
                    numbered = true;
                }
                Line line;
                line.paragraph = paragraphNumber;
                line.language = l ? std::string(l->code) : std::string("eng");
                line.text = std::move(r.text);
                emitLine(gen, std::move(line));
            }
        }
    }
}

cv::Mat Engine::canvasOf(const cv::Mat& grey, const std::vector<cv::Rect>& lines, size_t first, size_t last)
{
    // Only the chosen lines go onto the canvas, so that nothing of a
    // neighbouring column or picture is read with them.
    std::vector<cv::Rect> boxes;
    cv::Rect area;
    for (size_t i = first; i < last && i < lines.size(); ++i) {
        const cv::Rect& r = lines[i];
        const int e = std::max(2, r.height / 8);
        cv::Rect grown(r.x - e, r.y - e, r.width + 2 * e, r.height + 2 * e);
        grown &= cv::Rect(0, 0, grey.cols, grey.rows);
        if (grown.empty())
            continue;
        boxes.push_back(grown);
        area = area.empty() ? grown : (area | grown);
    }
    if (boxes.empty())
        return {};
    // Paper level of these lines, so the canvas looks like the page around them.
    int hist[256] = {0};
    int total = 0;
    for (const cv::Rect& b : boxes) {
        const cv::Mat part = grey(b);
        for (int y = 0; y < part.rows; y += 2) {
            const uchar* p = part.ptr<uchar>(y);
            for (int x = 0; x < part.cols; x += 2) {
                ++hist[p[x]];
                ++total;
            }
        }
    }
    int paper = 255, seen = 0;
    for (int v = 255; v >= 0; --v) {
        seen += hist[v];
        if (seen * 3 >= total) { // the brightest third is paper
            paper = v;
            break;
        }
    }
    const int pad = 16;
    cv::Mat canvas(area.height + 2 * pad, area.width + 2 * pad, CV_8UC1, cv::Scalar(paper));
    for (const cv::Rect& b : boxes)
        grey(b).copyTo(canvas(cv::Rect(b.x - area.x + pad, b.y - area.y + pad, b.width, b.height)));
    return canvas;
}

bool Engine::recogniseCanvas(const cv::Mat& canvas, tesseract::ETEXT_DESC& monitor, std::vector<Recognised>& found)
{
    found.clear();
    m_api->SetPageSegMode(tesseract::PSM_SINGLE_BLOCK);
    m_api->SetImage(canvas.data, canvas.cols, canvas.rows, 1, static_cast<int>(canvas.step));
    m_api->SetSourceResolution(kResolution);
    if (m_api->Recognize(&monitor) != 0)
        return false;
    std::unique_ptr<tesseract::ResultIterator> ri(m_api->GetIterator());
    if (!ri)
        return true;
    ri->Begin();
    if (ri->Empty(tesseract::RIL_WORD))
        return true;
    std::map<std::string, double> votes;
    auto flush = [&] {
        if (found.empty() || votes.empty())
            return;
        double best = -1;
        for (const auto& [lang, v] : votes) {
            if (v > best) {
                best = v;
                found.back().language = lang;
            }
        }
        found.back().votes = votes;
        votes.clear();
    };
    do {
        if (ri->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) {
            flush();
            std::unique_ptr<char[]> text(ri->GetUTF8Text(tesseract::RIL_TEXTLINE));
            found.emplace_back();
            found.back().text = trimmed(text.get());
        }
        if (found.empty())
            found.emplace_back();
        std::unique_ptr<char[]> word(ri->GetUTF8Text(tesseract::RIL_WORD));
        const size_t len = word ? std::strlen(word.get()) : 0;
        const char* lang = ri->WordRecognitionLanguage();
        const float conf = ri->Confidence(tesseract::RIL_WORD);
        // Confident long words decide the language of the line.
        votes[lang ? lang : ""] += double(len) * std::max(0.0f, conf) / 100.0;
        Recognised& r = found.back();
        r.confidenceSum += conf * double(len);
        r.chars += int(len);
        ++r.words;
    } while (ri->Next(tesseract::RIL_WORD));
    flush();
    found.erase(std::remove_if(found.begin(), found.end(), [](const Recognised& r) { return r.text.empty(); }),
                found.end());
    return true;
}

cv::Mat Engine::probeCanvas(const cv::Mat& grey, const std::vector<std::vector<cv::Rect>>& paragraphs)
{
    // A few of the widest lines near the top carry enough letters to judge.
    // Only boxes shaped like lines of text; a page lying the wrong way gives
    // huge or tiny boxes that cost much and say little.
    std::vector<cv::Rect> lines;
    for (const auto& p : paragraphs) {
        for (const cv::Rect& r : p) {
            if (lines.size() < 20 && r.height >= 8 && r.width >= 3 * r.height && r.height * 8 < grey.rows)
                lines.push_back(cv::Rect(r.x, r.y, std::min(r.width, 30 * r.height), r.height));
        }
    }
    std::stable_sort(lines.begin(), lines.end(), [](const cv::Rect& a, const cv::Rect& b) { return a.width > b.width; });
    lines.resize(std::min<size_t>(lines.size(), kProbeLines));
    // Back in page order, so that the probe canvas keeps their spacing.
    std::sort(lines.begin(), lines.end(), [](const cv::Rect& a, const cv::Rect& b) { return a.y < b.y; });
    return canvasOf(grey, lines, 0, lines.size());
}

double Engine::probeConfidence(const cv::Mat& canvas, tesseract::ETEXT_DESC& monitor, std::vector<Recognised>* read)
{
    std::vector<Recognised> local;
    std::vector<Recognised>& found = read ? *read : local;
    found.clear();
    if (canvas.empty() || !recogniseCanvas(canvas, monitor, found))
        return 0.0;
    double sum = 0;
    int chars = 0;
    for (const Recognised& r : found) {
        sum += r.confidenceSum;
        chars += r.chars;
    }
    // A handful of letters says nothing about the page.
    return chars >= kProbeMinChars ? sum / chars : 0.0;
}

int Engine::orient(cv::Mat& grey, int mode, std::vector<std::vector<cv::Rect>>& paragraphs,
                   tesseract::ETEXT_DESC& monitor, std::vector<Recognised>& firstRead)
{
    firstRead.clear();
    // The ink profiles show which way the lines run and which way up the
    // letters stand; that picks the turn to try first. A page the wrong way
    // round reads with far lower confidence, which settles the rest. Both
    // are much cheaper than Tesseract's own orientation pass.
    const Clock::time_point t0 = Clock::now();
    const double ratio = lineDirectionRatio(grey);
    const cv::Mat original = grey;
    // Level lines give line boxes that do not overlap their neighbours.
    auto level = [](const cv::Mat& g) {
        const double angle = skewAngle(g);
        if (kDebug)
            std::fprintf(stderr, "libNelvoOcr: skew %.1f degrees\n", angle);
        return std::abs(angle) >= kMinSkew ? deskew(g, angle) : g;
    };
    int start = ratio < kSidewaysRatio ? 90 : 0;
    cv::Mat first = level(rotateCounterClockwise(original, start));
    const double upright = uprightEvidence(first);
    if (upright < -kUpsideDownEvidence) {
        start = (start + 180) % 360;
        first = rotateCounterClockwise(first, 180);
    }
    if (kDebug)
        std::fprintf(stderr, "libNelvoOcr: line direction ratio %.2f, upright evidence %+.2f at %.0f ms\n", ratio,
                     upright, msSince(t0));
    layout(first, mode, paragraphs);
    // A cancelled page stops between steps; the layout itself cannot be interrupted.
    const auto* context = static_cast<const CancelContext*>(monitor.cancel_this);
    if (cancelled(context->generation))
        return 0;
    // The first lines are read first anyway: when they read fairly well the
    // way the letters clearly stand, they settle it and are kept.
    if (std::abs(upright) >= kClearEvidence && !paragraphs.empty()) {
        const size_t n = std::min(paragraphs.front().size(), size_t(kFirstChunkLines));
        const double c = probeConfidence(canvasOf(first, paragraphs.front(), 0, n), monitor, &firstRead);
        if (kDebug)
            std::fprintf(stderr, "libNelvoOcr: first lines at %d: %.1f at %.0f ms\n", start, c, msSince(t0));
        int chars = 0;
        for (const Recognised& r : firstRead)
            chars += r.chars;
        // A heading of a word or two is too short to go by.
        if (c >= kLikelyConfidence && chars >= kFirstLinesMinChars) {
            grey = first;
            return start;
        }
        firstRead.clear();
        if (cancelled(context->generation))
            return 0;
    }
    cv::Mat probe = probeCanvas(first, paragraphs);
    const double c0 = probeConfidence(probe, monitor);
    if (kDebug)
        std::fprintf(stderr, "libNelvoOcr: probe at %d: %.1f at %.0f ms\n", start, c0, msSince(t0));
    // A fair reading the way the letters stand needs no second try.
    if (c0 >= kSureConfidence || (c0 >= kLikelyConfidence && std::abs(upright) >= kClearEvidence)) {
        grey = first;
        return start;
    }
    double best = c0;
    int bestRotation = start;
    const double c180 = probeConfidence(rotateCounterClockwise(probe, 180), monitor);
    if (kDebug)
        std::fprintf(stderr, "libNelvoOcr: probe at %d: %.1f\n", (start + 180) % 360, c180);
    if (c180 > best + kFlipMargin) {
        best = c180;
        bestRotation = (start + 180) % 360;
    }
    std::vector<std::vector<cv::Rect>> otherParagraphs;
    cv::Mat other;
    // When the ink profile leaves no doubt which way the lines run, or one
    // way reads fairly well and the reverse does not, scripts that
    // Tesseract reads with low confidence need not try the other way.
    const bool clearDirection = ratio > kClearRatio || ratio < 1.0 / kClearRatio;
    const double worst = std::min(c0, c180);
    const bool clearReading = best >= kLikelyConfidence && best >= worst + kClearMargin;
    if (best < kSureConfidence && !clearDirection && !clearReading && !cancelled(context->generation)) {
        other = level(rotateCounterClockwise(original, (start + 90) % 360));
        layout(other, mode, otherParagraphs);
        if (cancelled(context->generation))
            return 0;
        const cv::Mat otherProbe = probeCanvas(other, otherParagraphs);
        const double c90 = probeConfidence(otherProbe, monitor);
        const double c270 = c90 >= kSureConfidence ? 0.0 : probeConfidence(rotateCounterClockwise(otherProbe, 180), monitor);
        if (kDebug)
            std::fprintf(stderr, "libNelvoOcr: probe at %d: %.1f, at %d: %.1f\n", (start + 90) % 360, c90,
                         (start + 270) % 360, c270);
        if (c90 > best + kFlipMargin && c90 >= c270) {
            best = c90;
            bestRotation = (start + 90) % 360;
        } else if (c270 > best + kFlipMargin) {
            best = c270;
            bestRotation = (start + 270) % 360;
        }
    }
    if (bestRotation == start) {
        grey = first;
    } else if (bestRotation == (start + 90) % 360) {
        grey = other;
        paragraphs = std::move(otherParagraphs);
    } else {
        // Half a turn keeps level lines level.
        grey = rotateCounterClockwise(bestRotation == (start + 180) % 360 ? first : other, 180);
        layout(grey, mode, paragraphs);
    }
    return bestRotation;
}

void Engine::layout(const cv::Mat& grey, int mode, std::vector<std::vector<cv::Rect>>& paragraphs)
{
    paragraphs.clear();
    // Finding lines needs less detail than reading them.
    static const int side = std::getenv("NELVO_OCR_LAYOUT_SIDE") ? std::atoi(std::getenv("NELVO_OCR_LAYOUT_SIDE")) : kLayoutSide;
    cv::Mat small = grey;
    double scale = 1.0;
    if (std::max(grey.cols, grey.rows) > side) {
        scale = double(side) / std::max(grey.cols, grey.rows);
        cv::resize(grey, small, cv::Size(), scale, scale, cv::INTER_AREA);
    }
    m_api->SetPageSegMode(static_cast<tesseract::PageSegMode>(mode));
    m_api->SetImage(small.data, small.cols, small.rows, 1, static_cast<int>(small.step));
    m_api->SetSourceResolution(std::max(70, int(kResolution * scale)));
    std::unique_ptr<tesseract::PageIterator> it(m_api->AnalyseLayout());
    if (!it)
        return;
    it->Begin();
    do {
        if (!tesseract::PTIsTextType(it->BlockType()))
            continue;
        int l, t, r, b;
        if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &l, &t, &r, &b))
            continue;
        if (paragraphs.empty() || it->IsAtBeginningOf(tesseract::RIL_PARA))
            paragraphs.emplace_back();
        const int x0 = int(std::floor(l / scale)), y0 = int(std::floor(t / scale));
        const int x1 = int(std::ceil(r / scale)), y1 = int(std::ceil(b / scale));
        paragraphs.back().push_back(cv::Rect(x0, y0, x1 - x0, y1 - y0) & cv::Rect(0, 0, grey.cols, grey.rows));
    } while (it->Next(tesseract::RIL_TEXTLINE));
}

} // namespace nelvo::ocr
