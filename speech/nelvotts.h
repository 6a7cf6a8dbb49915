#pragma once
// The speech engine interface the controller talks to, and what both engine
// adapters share: the say-after queue, word marks timed against the audio
// actually played (wordNotify), escape-sequence position mapping, the speaking
// state read from the audio output, and conversion of text to an audio file.
#include "positionmapper.h"

#include <QAudio>
#include <QElapsedTimer>
#include <QFuture>
#include <QMetaObject>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVector>
#include <atomic>
#include <cstdint>
#include <deque>

class TtsAudioLayer;

#ifndef NELVO_VE_MARKINFO_DEFINED
#define NELVO_VE_MARKINFO_DEFINED
// Word-mark record shared by both engine adapters: 32 bytes, of which only the
// four leading fields are read; the rest belongs to the engine.
struct VE_MARKINFO
{
    uint32_t eMrkType;      // 2 = word mark
    uint32_t cntSrcPos;     // offset of the word in the text handed to the engine
    uint32_t cntSrcTextLen; // length of the word, in the engine's units
    uint32_t cntDestPos;    // first sample of the word, counted from the utterance's first sample
    uint32_t engineData[4];
};
#endif
static_assert(sizeof(VE_MARKINFO) == 32, "mark record must keep the engine's size");

class NelvoTts : public QObject
{
    Q_OBJECT
public:
    static constexpr uint32_t kWordMark = 2;

    // layer: address of the controller's pointer to the current audio layer;
    // the layer is replaced, never reconfigured, so it is read afresh each time.
    NelvoTts(QObject* parent, TtsAudioLayer** layer);
    ~NelvoTts() override;

    // Set by the adapter's constructor when its engine came up.
    bool m_bInitialized = false;

signals:
    void sayStarted();
    void sayFinished();
    void wordMarksAdded();
    // Offsets in the text without escape sequences.
    void wordNotify(int wordPosition, int wordLength);

public slots:
    // Replaces whatever is being spoken; playback starts delayMs after synthesis began.
    virtual void say(const QString& text, int delayMs) = 0;
    // Speaks text when the current utterance has finished (at once when none is under way).
    virtual void sayAfter(const QString& text);
    // Ends the utterance at any point, without sayFinished.
    virtual void stop() = 0;
    virtual void pause();
    virtual void resume();
    virtual bool isSpeaking() const;
    virtual bool isPaused() const;
    virtual bool isStoppedSpeaking() const;
    virtual void setSpeechRate(int rate) = 0;
    virtual int getSpeechRate() = 0;
    virtual bool writeToWave(const char* path);
    virtual bool outputToFile() const;
    // Collects the samples of text in the audio layer instead of playing them;
    // the adapter writes fileName when synthesis ends.
    virtual void convertTextToAudio(const QString& text, const QString& fileName);
    virtual QString getAudioOutFileName() const;
    virtual bool writeToMp3(const char* path);
    virtual void setVolume(int volume) = 0;
    virtual int getVolume() = 0;
    virtual void setPitch(int pitch) = 0;
    virtual int getPitch() = 0;
    virtual void connectToAudioLayer();
    virtual void disconnectFromAudioLayer();

public:
    // Current audio layer, or null while there is none or it is being
    // replaced (a pointer to a layer that is no longer the current one is stale).
    TtsAudioLayer* audioLayer() const;
    // Number of word marks of the current utterance (any thread).
    int markCount() const;
    // Copy of the marks of the current utterance (any thread).
    QVector<VE_MARKINFO> marks() const;
    // Number of texts waiting in the say-after queue.
    int queuedCount() const;

protected:
    // The common part of every adapter's say, after the previous utterance has
    // been stopped and its task waited for: marks reset, layer cleared, escape
    // map rebuilt; the utterance counts as open until it ends.
    void beginUtterance(const QString& text);
    // Called by the adapter's stop(): the utterance ends without sayFinished.
    void endUtterance()
    {
        m_bUtteranceOpen = false;
        m_drainTimer.stop();
    }
    // Appends a word mark (synthesis side); emits wordMarksAdded.
    void addMark(const VE_MARKINFO& mark);
    // The scan of the word-timing step for a count of played samples.
    void notifyPlayed(qint64 playedSamples);

protected slots:
    // State step: audio output state changes (controller's thread).
    void onAudioStateChanged(QAudio::State state);
    // Word-timing step: the layer's 50 ms notify tick (controller's thread).
    void onAudioNotify();

protected:
    // Read by the synthesis task when it ends.
    std::atomic<bool> m_bOutputToFile{false};
    QString m_audioOutFileName;
    QFuture<void> m_future;
    QVector<VE_MARKINFO> m_marks;
    int m_lastMark = -1;
    mutable QMutex m_marksMutex;
    PositionMapper m_positionMapper;
    mutable QMutex m_queueMutex;
    std::deque<QString> m_sayQueue;
    TtsAudioLayer** m_ppAudioLayer = nullptr;
    QMetaObject::Connection m_notifyConnection;
    QMetaObject::Connection m_stateConnection;
    // Between say and its sayFinished or stop: an output error then ends the
    // utterance with sayFinished instead of leaving the reading flow waiting.
    std::atomic<bool> m_bUtteranceOpen{false};

private:
    void finishUtterance();
    // Ends an utterance whose output never reports Idle (the sound server
    // can hold back a stream that it never started); checked while Active.
    void checkDrained();

    QTimer m_drainTimer;
    QElapsedTimer m_activeClock;
    QElapsedTimer m_pauseClock;
    QElapsedTimer m_drainSince; // all samples handed over since
    qint64 m_pausedMs = 0;
};
