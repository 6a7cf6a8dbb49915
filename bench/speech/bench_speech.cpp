// Figures of the speech output: latency from say to the first sample in the
// ring and to sayStarted, synthesis speed against real time, and peak memory
// for a five-minute text. Needs a sound server for the sayStarted figure.
#include "espeaktts.h"
#include "ttsaudiolayer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Parses the VmHWM line, the peak resident size in kB: from "VmHWM:   12345 kB", mid(6) gives "
// 12345 kB", trimming and splitting on spaces gives "12345". Returns -1 if the file cannot be
// opened or has no such line.
long peakRssKb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

// Takes the upper middle element for even sizes; -1 for an empty vector, which is printed as is.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

// Pumps the Qt event loop while waiting, so queued signals such as sayStarted reach this thread;
// returns false once timeoutMs has elapsed without pred holding.
template <typename Pred> bool spin(Pred pred, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QObject owner;
    TtsAudioLayer* layer = TtsAudioLayer::instance(&owner, 22050);
    espeaktts tts(QStringLiteral("eng"), QStringLiteral("en"), 22050, -1, -1, nullptr, &layer);
    tts.connectToAudioLayer();
    int started = 0;
    QObject::connect(&tts, &NelvoTts::sayStarted, [&] { ++started; });
    const QString sentence = QStringLiteral("The quick brown fox jumps over the lazy dog near the river bank.");
    const int rounds = 20;

    std::vector<double> firstSample, toStarted;
    for (int i = 0; i < rounds; ++i) {
        // Stopping and draining events first keeps a signal left over from the last round out of
        // this round's count.
        tts.stop();
        QCoreApplication::processEvents();
        const int before = started;
        QElapsedTimer t;
        t.start();
        tts.say(sentence, 0);
        // Polls the ring without processing events, capped at 5 s; on timeout the recorded figure
        // is simply about 5000 ms.
        while (layer->buffer()->unread() == 0 && t.elapsed() < 5000)
            QThread::usleep(50);
        firstSample.push_back(t.nsecsElapsed() / 1e6);
        // Only rounds whose sayStarted arrives within 3 s are recorded, so an empty toStarted is
        // reported as no sound server.
        if (spin([&] { return started > before; }, 3000))
            toStarted.push_back(t.nsecsElapsed() / 1e6);
    }
    tts.stop();
    std::printf("say -> first sample in ring: median %.2f ms, worst %.2f ms (%d rounds)\n", median(firstSample),
                *std::max_element(firstSample.begin(), firstSample.end()), rounds);
    if (toStarted.empty())
        std::printf("say -> sayStarted: no sound server\n");
    else
        std::printf("say -> sayStarted: median %.2f ms, worst %.2f ms\n", median(toStarted),
                    *std::max_element(toStarted.begin(), toStarted.end()));

    // A five-minute text (about 160 words a minute, about six characters each), synthesised into the ring.
    QString text;
    // The sentence plus its space is 65 characters, so 84 copies (5460 characters) are needed to
    // pass 5400.
    while (text.size() < 5 * 180 * 6)
        text += sentence + QLatin1Char(' ');
    const long rssBefore = peakRssKb();
    QElapsedTimer t;
    t.start();
    tts.say(text, 60000);
    spin([&] { return tts.isFinished(); }, 120000);
    const double wallMs = t.nsecsElapsed() / 1e6;
    // The integer halving of unread() happens first, then scaling by the rate: 441000 unread at
    // 22050 Hz gives 220500 * 1000 / 22050 = 10000 ms of audio.
    const double audioMs = layer->buffer()->unread() / 2 * 1000.0 / layer->getSampleRate();
    std::printf("synthesis: %.1f s of audio in %.0f ms = %.0f x real time (%d word marks)\n", audioMs / 1000, wallMs,
                audioMs / wallMs, tts.markCount());
    std::printf("peak memory: %ld kB before, %ld kB after the five-minute text (ring %lld kB)\n", rssBefore,
                peakRssKb(), static_cast<long long>(CircularBuffer::kCapacity / 1024));
    tts.stop();
    delete TtsAudioLayer::m_pTtsAudioLayer.load();
    return 0;
}
