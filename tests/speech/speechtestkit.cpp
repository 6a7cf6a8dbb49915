/*
 * Helpers for the speech tests. They measure 16-bit PCM held in byte arrays, record the sound
 * server's default sink through parec, and decode MP3 files through mpg123. ToneTts runs its word
 * loop on a pool thread that appends tones and word marks to the audio layer, and its stop waits
 * for that thread. synthesiseToMemory turns the layer's file mode on for just one utterance.
 */
#include "speechtestkit.h"

#include "positionmapper.h"
#include "testsupport.h"

#include <QFile>
#include <gtest/gtest.h>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>
#include <cmath>
#include <cstring>

namespace nelvo::test {

QString withoutEscapes(QString text)
{
    // The pattern matches ESC, a backslash, one or more non-backslash characters and a closing
    // backslash, so "Call ESC\tn=spell\12345" becomes "Call 12345".
    static const QRegularExpression re(QStringLiteral("\\x1B\\\\[^\\\\]+\\\\"));
    return text.remove(re);
}

QStringList markedWords(const QString& text, const QVector<VE_MARKINFO>& marks)
{
    PositionMapper m;
    m.setText(text);
    const QString plain = withoutEscapes(text);
    QStringList words;
    for (const VE_MARKINFO& mark : marks)
        words << plain.mid(m.position(int(mark.cntSrcPos)), int(mark.cntSrcTextLen));
    return words;
}

QByteArray synthesiseToMemory(TtsAudioLayer* layer, NelvoTts& engine, const QString& text,
                              const std::function<bool()>& done)
{
    // File mode collects the samples instead of playing them; clearing before and after keeps
    // other calls' audio out of this result and this result out of theirs.
    layer->m_bToFile = true;
    layer->clearFileData();
    engine.say(text, 0);
    EXPECT_TRUE(waitFor(done, 30000));
    const QByteArray pcm = layer->fileData();
    layer->m_bToFile = false;
    layer->clearFileData();
    return pcm;
}

bool soundServerRunning()
{
    QProcess p;
    p.start(QStringLiteral("pactl"), {QStringLiteral("info")});
    return p.waitForFinished(5000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

static QString defaultSink()
{
    QProcess p;
    p.start(QStringLiteral("pactl"), {QStringLiteral("info")});
    p.waitForFinished(5000);
    for (const QString& line : QString::fromUtf8(p.readAllStandardOutput()).split('\n'))
        if (line.startsWith(QLatin1String("Default Sink:")))
            return line.mid(13).trimmed();
    return {};
}

SinkRecorder::SinkRecorder(int rate) : m_rate(rate) {}

SinkRecorder::~SinkRecorder()
{
    if (m_proc.state() != QProcess::NotRunning) {
        m_proc.kill();
        m_proc.waitForFinished(2000);
    }
}

bool SinkRecorder::start()
{
    const QString sink = defaultSink();
    if (sink.isEmpty())
        return false;
    m_proc.start(QStringLiteral("parec"),
                 {QStringLiteral("-d"), sink + QStringLiteral(".monitor"), QStringLiteral("--raw"),
                  QStringLiteral("--format=s16le"), QStringLiteral("--channels=1"),
                  QStringLiteral("--rate=%1").arg(m_rate), QStringLiteral("--latency-msec=20")});
    if (!m_proc.waitForStarted(3000))
        return false;
    // The stream is connected once the first (silent) bytes arrive.
    return m_proc.waitForReadyRead(3000);
}

QByteArray SinkRecorder::stop()
{
    // Output is read only after the process has ended, so everything recorded since start comes
    // back in one piece.
    m_proc.terminate();
    m_proc.waitForFinished(3000);
    return m_proc.readAllStandardOutput();
}

static std::vector<short> samples(const QByteArray& pcm)
{
    std::vector<short> s(size_t(pcm.size() / 2));
    std::memcpy(s.data(), pcm.constData(), s.size() * 2);
    return s;
}

PcmSpan nonSilentSpan(const QByteArray& pcm, int rate, int threshold)
{
    const std::vector<short> s = samples(pcm);
    PcmSpan span;
    for (size_t i = 0; i < s.size(); ++i) {
        if (std::abs(int(s[i])) > threshold) {
            // Time is the sample index divided by the rate: at 22050 Hz, sample 11025 lies at 500
            // ms. With no sample above threshold, both ends stay -1.
            const double ms = 1000.0 * double(i) / rate;
            if (span.firstMs < 0)
                span.firstMs = ms;
            span.lastMs = ms;
        }
    }
    return span;
}

double peak(const QByteArray& pcm)
{
    int p = 0;
    for (short v : samples(pcm))
        p = std::max(p, std::abs(int(v)));
    return p;
}

QByteArray sine(int rate, int ms, int amplitude, int hz)
{
    // The sample count is an integer: 150 ms at 22050 Hz gives 3307 samples, or 6614 bytes.
    const int n = rate * ms / 1000;
    QByteArray out(n * 2, '\0');
    for (int i = 0; i < n; ++i) {
        const short v = short(amplitude * std::sin(2 * M_PI * hz * i / rate));
        std::memcpy(out.data() + 2 * i, &v, 2);
    }
    return out;
}

QByteArray decodeMp3(const QString& path, int* rate)
{
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("out.wav"));
    QProcess p;
    p.start(QStringLiteral("mpg123"), {QStringLiteral("-q"), QStringLiteral("-w"), wav, path});
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return {};
    QFile f(wav);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray all = f.readAll();
    if (all.size() < 44)
        return {};
    if (rate)
        std::memcpy(rate, all.constData() + 24, 4);
    // mpg123 writes a plain 44-byte header for 16-bit output.
    return all.mid(44);
}

void ToneTts::say(const QString& text, int delayMs)
{
    stop();
    said << text;
    if (log)
        *log << QStringLiteral("say:") + text;
    beginUtterance(text);
    TtsAudioLayer* layer = audioLayer();
    if (!layer)
        return;
    const int rate = layer->getSampleRate();
    const QStringList words = text.split(' ', Qt::SkipEmptyParts);
    const int late = lateAudioMs;
    // words and text are copied into the worker, while this and layer are used from the pool
    // thread; stop waits for it.
    m_future = QtConcurrent::run([this, layer, rate, words, text, late] {
        if (late > 0)
            QThread::msleep(unsigned(late));
        int offset = 0;
        quint32 sample = 0;
        for (const QString& w : words) {
            // Searching from the end of the previous word maps repeated words to successive
            // occurrences: "a a" gives offsets 0 and 2.
            offset = text.indexOf(w, offset);
            VE_MARKINFO m{};
            m.eMrkType = kWordMark;
            m.cntSrcPos = quint32(offset);
            m.cntSrcTextLen = quint32(w.size());
            // Each mark holds the sample count before its word's tone, so at 22050 Hz the second
            // word's mark lies at 3307.
            m.cntDestPos = sample;
            addMark(m);
            const QByteArray tone = sine(rate, kWordMs);
            layer->appendSample(tone.constData(), unsigned(tone.size()));
            sample += quint32(tone.size() / 2);
            offset += w.size();
        }
    });
    layer->startTimer(delayMs);
}

void ToneTts::stop()
{
    if (TtsAudioLayer* layer = audioLayer())
        layer->stop();
    m_future.waitForFinished();
    endUtterance();
}

void ToneTts::setMarks(const std::vector<quint32>& samplePositions)
{
    QMutexLocker lock(&m_marksMutex);
    m_marks.clear();
    m_lastMark = -1;
    quint32 pos = 0;
    for (quint32 s : samplePositions) {
        VE_MARKINFO m{};
        m.eMrkType = kWordMark;
        m.cntSrcPos = pos;
        m.cntSrcTextLen = 1;
        m.cntDestPos = s;
        m_marks.append(m);
        // Source positions step by 2 with length 1: {0, 5000} gives marks at characters 0 and 2,
        // samples 0 and 5000.
        pos += 2;
    }
}

TtsSpy::TtsSpy(NelvoTts* tts)
{
    // The spy is the context object of each connection, so the lambdas are disconnected once it is
    // destroyed.
    connect(tts, &NelvoTts::sayStarted, this, [this] {
        ++started;
        events << QStringLiteral("started");
    });
    connect(tts, &NelvoTts::sayFinished, this, [this] {
        ++finished;
        events << QStringLiteral("finished");
    });
    connect(tts, &NelvoTts::wordNotify, this, [this](int p, int l) { words.emplace_back(p, l); });
}

} // namespace nelvo::test
