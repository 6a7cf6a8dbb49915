#pragma once
// NelvoTts adapter for eSpeak NG. The synthesiser is process-wide (one voice
// selected at a time, one callback), so the voice in the engine is kept in
// static members and an adapter re-selects its own voice lazily when it is
// connected to the audio layer.
#include "espeaktext.h"
#include "nelvotts.h"

#include <QString>
#include <atomic>
#include <espeak-ng/speak_lib.h>

class espeaktts : public NelvoTts
{
    Q_OBJECT
public:
    espeaktts(const QString& language, const QString& voiceName, int sampleRate, int volume, int pitch, QObject* parent,
              TtsAudioLayer** layer);
    ~espeaktts() override;

    // Selects the voice in the engine, initialising the engine on first use.
    bool initTTS(const QString& language, const QString& voiceName);
    bool isFinished() const;

    void connectToAudioLayer() override;
    void convertTextToAudio(const QString& text, const QString& fileName) override;
    void say(const QString& text, int delayMs) override;
    void stop() override;
    void setSpeechRate(int rate) override;
    int getSpeechRate() override;
    void setVolume(int volume) override;
    int getVolume() override;
    void setPitch(int pitch) override;
    int getPitch() override;

    // eSpeak NG's callback thread.
    void onBufferReady(short* samples, unsigned int count);
    void onWordMarksAdded(const espeak_EVENT& event);
    bool cancelled() const { return m_bCancel; }

    // The folder handed to the engine: the one holding its data folder
    // ("/home/pi/" on the device), or Debian's data when that has none.
    static QByteArray dataPath();

    // Absolute values last set, or -1: the engine applies a setting only when
    // its queue reaches it, so reading it back at once would give the old one.
    static std::atomic<int> s_rate, s_volume, s_pitch;

    static int m_audioRate;
    static QString m_curr_lang;
    static QString m_curr_voice;

signals:
    void savingAudioDone(QString sfilename);
    void synthStarted(int delayMs);

public slots:
    void onSynthStarted(int delayMs);

protected:
    void synthesise(int delayMs);
    static int readParameter(espeak_PARAMETER parameter, const std::atomic<int>& set);
    // Synthesis tasks running in the process (the engine is shared).
    static std::atomic<int> s_running;

    QString m_lang;
    QString m_voice;
    int m_sampleRate;
    int m_volume;
    int m_pitch;
    int m_bufLength = 5000;
    int m_options = 1;

    // What the engine reads for the current utterance; fixed while it runs.
    EspeakText m_engineText;
    // Newest word start given a mark: a number read as several words must not
    // move the highlight backwards or repeat it.
    int m_lastMarkStart = -1;
    std::atomic<bool> m_bCancel{false};
};

// The engine's synthesis callback (registered with espeak_SetSynthCallback).
int callBack(short* samples, int count, espeak_EVENT* events);
