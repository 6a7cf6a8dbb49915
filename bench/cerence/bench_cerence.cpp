// Figures of the second speech engine on a real page text, at three levels:
// Flite called directly (streaming), the engine library (ve_tts calls, with
// resampling to 22050 Hz and word marks), and the CerenceTTS adapter from say
// into the audio layer. For each: milliseconds to the first samples and to the
// end, and synthesis speed as a multiple of real time. Runs are interleaved and
// the minimum is reported with the median, because the machine is shared.
// Also: how long stop() takes while a long text is being synthesised.
#include "cerencetts.h"
#include "ttsaudiolayer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <flite/flite.h>
// The two Flite voice registration functions are declared here by hand, with C linkage.
cst_voice* register_cmu_us_slt(const char*);
cst_voice* register_cmu_us_kal16(const char*);
}

namespace {

// One timed synthesis: ms to the first audio, ms to the end, and seconds of audio produced. A
// negative firstMs means no audio was reported.
struct Run
{
    double firstMs = 0;
    double totalMs = 0;
    double audioSeconds = 0;
};

struct Series
{
    std::vector<Run> runs;
    // The vectors are taken by value so that median can sort its copy. Both min and median return
    // 0 for an empty vector.
    static double min(std::vector<double> v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
    static double median(std::vector<double> v)
    {
        std::sort(v.begin(), v.end());
        // With an even count this takes the upper middle; for four values, index 2 (the third
        // smallest).
        return v.empty() ? 0 : v[v.size() / 2];
    }
    std::vector<double> first() const
    {
        std::vector<double> v;
        for (const Run& r : runs)
            v.push_back(r.firstMs);
        return v;
    }
    std::vector<double> total() const
    {
        std::vector<double> v;
        for (const Run& r : runs)
            v.push_back(r.totalMs);
        return v;
    }
    // Only the last run's audio length is reported, since every run synthesises the same text.
    double audio() const { return runs.empty() ? 0 : runs.back().audioSeconds; }
};

// The clock and the first-chunk time are globals because fliteChunk reads no user data;
// fliteDirect resets both at the start of each run.
QElapsedTimer g_clock;
qint64 g_firstNs = -1;

int fliteChunk(const cst_wave*, int, int, int, cst_audio_streaming_info*)
{
    if (g_firstNs < 0)
        g_firstNs = g_clock.nsecsElapsed();
    // Continuing lets synthesis go on; only the time of the first chunk is recorded.
    return CST_AUDIO_STREAM_CONT;
}

Run fliteDirect(cst_voice* voice, const QByteArray& text)
{
    g_firstNs = -1;
    g_clock.start();
    cst_utterance* utt = new_utterance();
    utt_set_input_text(utt, text.constData());
    utt_init(utt, voice);
    cst_audio_streaming_info* asi = new_audio_streaming_info();
    asi->asc = fliteChunk;
    // The streaming info makes utt_synth hand audio to fliteChunk as it is produced, so firstMs
    // marks the first chunk while totalMs covers the whole call.
    feat_set(utt->features, "streaming_info", audio_streaming_info_val(asi));
    utt_synth(utt);
    Run r;
    r.totalMs = g_clock.nsecsElapsed() / 1e6;
    r.firstMs = g_firstNs / 1e6;
    // Seconds are samples divided by rate; for example, 44100 samples at 16000 Hz give about 2.76
    // s.
    if (const cst_wave* w = utt_wave(utt))
        r.audioSeconds = double(w->num_samples) / w->sample_rate;
    delete_utterance(utt);
    return r;
}

// The engine library alone, with a caller that lends buffers like the adapter.
class Engine
{
public:
    explicit Engine(const char* voice)
    {
        m_folder = std::string(NELVO_BENCH_SOURCE_DIR) + "/data/opt/nelvo/ve/languages";
        m_folders[0] = m_folder.c_str();
        m_install.fmtVersion = VPLATFORM_INSTALL_VERSION;
        VPLATFORM_RESOURCES res{VPLATFORM_RESOURCES_VERSION, 1, m_folders, 0};
        // Each step runs only if the ones before it succeeded, because of &&, and ok holds the
        // combined result.
        ok = vplatform_GetInterfaces(&m_install, &res) == VPLATFORM_OK && ve_ttsInitialize(&m_install, &m_class) == VE_OK &&
             ve_ttsOpen(m_class, nullptr, nullptr, &m_inst) == VE_OK;
        VE_PARAM p{};
        p.eID = VE_PARAM_VOICE;
        std::strncpy(p.uValue.szStringValue, voice, sizeof p.uValue.szStringValue - 1);
        // Passing this as the user pointer lets the static callback reach the instance.
        VE_OUTDEVINFO out{this, &Engine::callback};
        ok = ok && ve_ttsSetParamList(m_inst, &p, 1) == VE_OK && ve_ttsSetOutDevice(m_inst, &out) == VE_OK;
    }
    ~Engine()
    {
        ve_ttsClose(m_inst);
        ve_ttsUnInitialize(m_class);
        vplatform_ReleaseInterfaces(&m_install);
    }
    Run speak(const QByteArray& text)
    {
        m_bytes = 0;
        m_firstNs = -1;
        m_clock.start();
        VE_INTEXT in{VE_TEXTFORMAT_PLAIN, uint32_t(text.size()), text.constData()};
        ve_ttsProcessText2Speech(m_inst, &in);
        Run r;
        r.totalMs = m_clock.nsecsElapsed() / 1e6;
        r.firstMs = m_firstNs / 1e6;
        // The byte count is read as 16-bit samples at 22050 Hz; for example, 441000 bytes give 10
        // s.
        r.audioSeconds = m_bytes / 2.0 / 22050;
        return r;
    }
    bool ok = false;

private:
    static VE_RESULT callback(VE_HSAFE, void* user, VE_CALLBACKMSG* msg)
    {
        auto* e = static_cast<Engine*>(user);
        auto* out = static_cast<VE_OUTDATA*>(msg->pParam);
        // On each buffer request the same PCM and mark buffers are lent again, with the mark
        // length given in bytes. When a buffer is done, the first time is recorded and the filled
        // byte count is added.
        if (msg->eMessage == VE_MSG_OUTBUFREQ && out) {
            out->pOutPcmBuf = e->m_pcm.data();
            out->cntPcmBufLen = uint32_t(e->m_pcm.size());
            out->pMrkList = e->m_marks.data();
            out->cntMrkListLen = uint32_t(e->m_marks.size() * sizeof(VE_MRKINFO));
        } else if (msg->eMessage == VE_MSG_OUTBUFDONE && out) {
            if (e->m_firstNs < 0)
                e->m_firstNs = e->m_clock.nsecsElapsed();
            e->m_bytes += out->cntPcmBufLen;
        }
        return 0;
    }
    std::string m_folder;
    const char* m_folders[1];
    VPLATFORM_INSTALL m_install{};
    VE_HSAFE m_class{}, m_inst{};
    std::vector<char> m_pcm = std::vector<char>(102400);
    std::vector<VE_MRKINFO> m_marks = std::vector<VE_MRKINFO>(100);
    QElapsedTimer m_clock;
    qint64 m_firstNs = -1;
    size_t m_bytes = 0;
};

// Exposes the adapter's m_future so the benchmark can tell when synthesis has finished and wait
// for it.
class BenchTts : public CerenceTTS
{
public:
    using CerenceTTS::CerenceTTS;
    bool finished() const { return m_future.isFinished(); }
    void wait() { m_future.waitForFinished(); }
};

// From say to the first block in the layer (its first word mark comes with it) and to the end.
Run throughAdapter(BenchTts& tts, TtsAudioLayer* layer, const QString& text)
{
    // The lambda runs in whichever thread emits wordMarksAdded, so firstNs is atomic, and
    // compare_exchange keeps only the first time.
    std::atomic<qint64> firstNs{-1};
    QElapsedTimer clock;
    auto c = QObject::connect(
        &tts, &NelvoTts::wordMarksAdded, &tts,
        [&] {
            qint64 expected = -1;
            firstNs.compare_exchange_strong(expected, clock.nsecsElapsed());
        },
        Qt::DirectConnection);
    // The layer collects audio into its file data instead of playing it. Clearing that data before
    // and after the run makes audioSeconds count only this run's samples.
    layer->m_bToFile = true;
    layer->clearFileData();
    clock.start();
    tts.say(text, 0);
    // Waiting on the adapter's future makes totalMs cover the whole synthesis.
    tts.wait();
    Run r;
    r.totalMs = clock.nsecsElapsed() / 1e6;
    r.firstMs = firstNs / 1e6;
    QObject::disconnect(c);
    r.audioSeconds = layer->fileData().size() / 2.0 / layer->getSampleRate();
    layer->m_bToFile = false;
    layer->clearFileData();
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (!std::getenv("NELVO_ROOT")) { // the checkout's data as the device's /opt
        const std::string root = std::string(NELVO_BENCH_SOURCE_DIR) + "/data";
        setenv("NELVO_ROOT", root.c_str(), 1);
    }
    setenv("QT_LOGGING_RULES", "default.debug=false", 1);
    QApplication app(argc, argv);
    // The first argument sets the number of runs, at least 1; the default is 7.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;

    QFile f(QStringLiteral(NELVO_BENCH_SOURCE_DIR "/tests/data/ocr/en_print_turnscrew_p85.gt.txt"));
    if (!f.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "page text missing\n");
        return 1;
    }
    const QString page = QString::fromUtf8(f.readAll()).simplified();
    // The sentence is the page text up to its first period, with the period added back.
    const QString sentence = page.section(QLatin1Char('.'), 0, 0) + QLatin1Char('.');

    QObject owner;
    TtsAudioLayer* layer = TtsAudioLayer::instance(&owner, 22050);
    if (!layer) {
        std::fprintf(stderr, "no audio layer\n");
        return 1;
    }
    flite_init();
    struct Voice { const char* name; cst_voice* flite; };
    const Voice voices[] = {{"Sally", register_cmu_us_slt(nullptr)}, {"Kal", register_cmu_us_kal16(nullptr)}};

    std::printf("%d interleaved runs each; min (median) in ms; x_rt = seconds of audio per second of work\n", runs);
    std::printf("%-6s %-9s %6s | %-17s %-17s %-17s | %-17s %-17s %-17s | %7s %7s | %8s %8s\n", "voice", "text", "bytes",
                "flite first", "engine first", "adapter first", "flite total", "engine total", "adapter total",
                "audio_s", "x_rt", "engine+", "adapter+");
    for (const Voice& v : voices) {
        BenchTts tts(QString::fromLatin1(v.name), 22050, -1, -1, nullptr, &layer);
        Engine engine(v.name);
        // If either the adapter or the direct engine fails to open the voice, the program exits
        // with status 1.
        if (!tts.m_bInitialized || !engine.ok) {
            std::fprintf(stderr, "voice %s did not open\n", v.name);
            return 1;
        }
        tts.connectToAudioLayer();
        for (const auto& [label, text] : {std::make_pair("sentence", sentence), std::make_pair("page", page)}) {
            const QByteArray utf8 = text.toUtf8();
            Series fl, en, ad;
            // Each pass runs all three levels in turn, so load changes on a shared machine affect
            // them alike.
            for (int i = 0; i < runs; ++i) {
                fl.runs.push_back(fliteDirect(v.flite, utf8));
                en.runs.push_back(engine.speak(utf8));
                ad.runs.push_back(throughAdapter(tts, layer, text));
            }
            // Returns pointers into eight rotating static buffers, because a single printf uses
            // six cells at once.
            auto cell = [](const std::vector<double>& v) {
                static char buf[8][32];
                static int k = 0;
                char* b = buf[k++ % 8];
                std::snprintf(b, 32, "%7.1f (%7.1f)", Series::min(v), Series::median(v));
                return b;
            };
            const double flMin = Series::min(fl.total());
            // x_rt is audio seconds divided by the fastest adapter run in seconds; for example, 30
            // s of audio in 1500 ms gives 20.0. The last two columns show how much slower the
            // engine and adapter minimums are than Flite's; for example, 1200 ms against 1000 ms
            // gives 20.0%.
            std::printf("%-6s %-9s %6d | %-17s %-17s %-17s | %-17s %-17s %-17s | %7.1f %7.1f | %7.1f%% %7.1f%%\n",
                        v.name, label, int(utf8.size()), cell(fl.first()), cell(en.first()), cell(ad.first()),
                        cell(fl.total()), cell(en.total()), cell(ad.total()), ad.audio(),
                        ad.audio() / (Series::min(ad.total()) / 1000.0),
                        (Series::min(en.total()) / flMin - 1) * 100, (Series::min(ad.total()) / flMin - 1) * 100);
        }

        std::vector<double> stops;
        for (int i = 0; i < runs; ++i) {
            layer->m_bToFile = true;
            // The doubled page keeps synthesis going, and stop() is timed only after at least
            // three word marks have arrived.
            tts.say(page + QLatin1Char(' ') + page, 0);
            while (tts.markCount() < 3)
                QThread::usleep(200);
            QElapsedTimer clock;
            clock.start();
            tts.stop();
            stops.push_back(clock.nsecsElapsed() / 1e6);
            layer->m_bToFile = false;
            layer->clearFileData();
        }
        std::printf("%-6s stop() during synthesis: %.2f ms median, %.2f ms max\n", v.name, Series::median(stops),
                    *std::max_element(stops.begin(), stops.end()));
    }
    // The audio layer is deleted through its static instance pointer.
    delete TtsAudioLayer::m_pTtsAudioLayer;
    return 0;
}
