#pragma once
// Helpers of the speech tests: a recorder of the sound server's default sink,
// PCM measures, a tone engine on the NelvoTts base, and signal counting.
#include "nelvotts.h"
#include "ttsaudiolayer.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

namespace nelvo::test {

// True when a PulseAudio server answers (the test script starts one).
bool soundServerRunning();

// Records the monitor of the default sink as 16-bit mono at `rate`.
class SinkRecorder
{
public:
    explicit SinkRecorder(int rate = 22050);
    ~SinkRecorder();
    bool start();
    QByteArray stop();

private:
    int m_rate;
    QProcess m_proc;
};

struct PcmSpan
{
    double firstMs = -1; // first non-silent sample
    double lastMs = -1;  // last non-silent sample
    double spanMs() const { return firstMs < 0 ? 0 : lastMs - firstMs; }
};
PcmSpan nonSilentSpan(const QByteArray& pcm, int rate, int threshold = 300);
double peak(const QByteArray& pcm);
QByteArray sine(int rate, int ms, int amplitude = 8000, int hz = 440);

// Text without the engines' escape sequences, as the controller shows it.
QString withoutEscapes(QString text);
// The words that marks name in text (escape sequences taken out).
QStringList markedWords(const QString& text, const QVector<VE_MARKINFO>& marks);
// Speaks text with engine in file mode (nothing played) and returns the
// samples; done tells when the engine has finished.
QByteArray synthesiseToMemory(TtsAudioLayer* layer, NelvoTts& engine, const QString& text,
                              const std::function<bool()>& done);

// Decodes an MP3 file with mpg123; returns its samples (mono 16-bit) and rate.
QByteArray decodeMp3(const QString& path, int* rate);

// An engine that "synthesises" 150 ms of tone per word, with one word mark at
// each word's start, on a pool thread like the real adapters.
class ToneTts : public NelvoTts
{
    Q_OBJECT
public:
    static constexpr int kWordMs = 150;
    ToneTts(QObject* parent, TtsAudioLayer** layer) : NelvoTts(parent, layer) { m_bInitialized = true; }
    ~ToneTts() override { stop(); }
    void say(const QString& text, int delayMs) override;
    void stop() override;
    void setSpeechRate(int v) override { m_rate = v; }
    int getSpeechRate() override { return m_rate; }
    void setVolume(int v) override { m_volume = v; }
    int getVolume() override { return m_volume; }
    void setPitch(int v) override { m_pitch = v; }
    int getPitch() override { return m_pitch; }

    // Word-timing scan with a chosen count of played samples.
    void tick(qint64 played) { notifyPlayed(played); }
    // Marks of the current utterance set directly, as if synthesised.
    void setMarks(const std::vector<quint32>& samplePositions);
    QStringList said;
    int lateAudioMs = 0;        // the first samples come this late
    QStringList* log = nullptr; // gets "say:<text>" too

private:
    int m_rate = 0, m_volume = 0, m_pitch = 0;
};

// Counts and records signals of an engine.
class TtsSpy : public QObject
{
    Q_OBJECT
public:
    explicit TtsSpy(NelvoTts* tts);
    int started = 0;
    int finished = 0;
    std::vector<std::pair<int, int>> words;
    QStringList events; // "started", "finished", "say:<text>" from ToneTts
};

} // namespace nelvo::test
