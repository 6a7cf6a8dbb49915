// How soon a page is heard: from the image to the first stretch handed to the
// speech engine, to the first word highlighted (heard), and to the end of the
// page, with Tesseract and eSpeak NG on a real page. Needs a sound server.
// Usage: bench_reading_latency [PAGE_IMAGE] [SPEECH_RATE]
#include "maincontroller.h"
#include "simulationtap.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

namespace {

// Records, in ms since clock started, when the first stretch and the end message were reported; -1
// means not yet. clock must be set before any report arrives.
class FirstStretch : public nelvo::sim::SpeechObserver
{
public:
    void spoken(nelvo::sim::SpokenKind kind, const QString&, const QString& key) override
    {
        if (kind == nelvo::sim::SpokenKind::Stretch) {
            ++stretches;
            // Every stretch is counted, but only the first one's time is kept.
            if (firstStretchMs < 0)
                firstStretchMs = clock->elapsed();
        }
        // Either end key counts as the end of the page; a later one overwrites endMs.
        if (key == "END_OF_TEXT" || key == "TEXT_NOT_FOUND")
            endMs = clock->elapsed();
    }
    QElapsedTimer* clock = nullptr;
    qint64 firstStretchMs = -1;
    qint64 endMs = -1;
    int stretches = 0;
};

} // namespace

int main(int argc, char** argv)
{
    // The last argument 0 keeps any value already set in the environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("OMP_THREAD_LIMIT", "1", 0);
    QApplication app(argc, argv);
    const QString page = argc > 1 ? argv[1] : QString(NELVO_SOURCE_DIR) + "/tests/data/ocr/en_scan_phototest.tif";
    const QString rate = argc > 2 ? argv[2] : "175";

    QTemporaryDir root;
    const QString r = root.path();
    // NELVO_ROOT points the program's paths at a temporary root. The shell command builds home/pi,
    // tmp, dev, proc and a copy of the checkout's opt in it.
    setenv("NELVO_ROOT", r.toLocal8Bit().constData(), 1);
    std::system(("mkdir -p '" + r + "/home/pi' '" + r + "/tmp' '" + r + "/dev' '" + r + "/proc' '" + r + "/opt' && cp -r '" +
                 QString(NELVO_SOURCE_DIR) + "/data/opt/.' '" + r + "/opt/'")
                    .toLocal8Bit()
                    .constData());
    // The voices file enables one English eSpeak voice, and the settings file holds only the
    // speech rate. Both are written before MainController is built, which reads them.
    FILE* f = std::fopen((r + "/home/pi/voices.xml").toLocal8Bit().constData(), "w");
    std::fputs("<Voices><voice enabled=\"true\"><name engine=\"espeak\" language=\"eng\">en</name></voice></Voices>", f);
    std::fclose(f);
    f = std::fopen((r + "/home/pi/NelvoSettings.xml").toLocal8Bit().constData(), "w");
    std::fprintf(f, "<?xml version=\"1.0\"?>\n<opencv_storage>\n<nSpeechRate>%s</nSpeechRate>\n</opencv_storage>\n",
                 rate.toLocal8Bit().constData());
    std::fclose(f);

    QElapsedTimer clock;
    FirstStretch observer;
    observer.clock = &clock;
    nelvo::sim::setSpeechObserver(&observer);
    qint64 firstWordMs = -1;
    {
        MainController mc;
        QObject::connect(&mc, &MainController::wordPositionChanged, [&] {
            if (firstWordMs < 0)
                firstWordMs = clock.elapsed();
        });
        // The clock starts just before startFile, so all three times include recognition of the
        // image.
        clock.start();
        mc.startFile(page);
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            // The loop quits once the end message has been reported and speech has stopped, or
            // after 600000 ms (ten minutes).
            if ((observer.endMs >= 0 && !mc.isSpeaking()) || clock.elapsed() > 600000)
                app.quit();
        });
        poll.start(20);
        app.exec();
    }
    nelvo::sim::setSpeechObserver(nullptr);
    std::printf("page: %s, speech rate %s\n", page.toLocal8Bit().constData(), rate.toLocal8Bit().constData());
    std::printf("image to first stretch handed to the engine: %lld ms\n", static_cast<long long>(observer.firstStretchMs));
    std::printf("image to first word heard (highlight): %lld ms\n", static_cast<long long>(firstWordMs));
    std::printf("image to end of page: %lld ms, %d stretches\n", static_cast<long long>(observer.endMs), observer.stretches);
    // The exit status is 1 when no end message was ever reported.
    return observer.endMs >= 0 ? 0 : 1;
}
