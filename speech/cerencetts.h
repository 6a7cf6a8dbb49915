#pragma once
// NelvoTts adapter for the second speech engine (the ve_tts calls). Each
// adapter opens its own engine instance with one voice; the engine reads its
// language data through the platform services, and hands PCM and word marks
// back through vout_Write into buffers this adapter lends it, one block at a time.
#include "nelvotts.h"
#include "ve.h"

#include <QByteArray>
#include <QFuture>
#include <QString>
#include <QVector>
#include <atomic>
#include <string>
#include <vector>

static_assert(sizeof(VE_MARKINFO) == sizeof(VE_MRKINFO), "the engine fills the adapter's mark records");

class CerenceTTS : public NelvoTts
{
    Q_OBJECT
public:
    static constexpr int kAudioRate = 22050;
    static constexpr int kPcmBufferBytes = 102400;
    static constexpr int kMarkRecords = 100;

    CerenceTTS(const QString& voiceName, int sampleRate, int volume, int pitch, QObject* parent,
               TtsAudioLayer** layer);
    ~CerenceTTS() override;

    bool initTTS(const QString& voiceName, int volume, int pitch);
    void initAudio();

    void say(const QString& text, int delayMs) override;
    void stop() override;
    void setSpeechRate(int rate) override;
    int getSpeechRate() override;
    void setVolume(int volume) override;
    int getVolume() override;
    void setPitch(int pitch) override;
    int getPitch() override;
    void connectToAudioLayer() override;
    // Ends any conversion still running before the new one takes the layer.
    void convertTextToAudio(const QString& text, const QString& fileName) override;

    // Buffers lent to the engine (synthesis thread, inside vout_Write).
    virtual char* buffer();
    virtual unsigned int bufferSize();
    VE_MARKINFO* markBuffer();
    virtual unsigned int markBufferSize();
    // One finished block: its PCM bytes and the number of mark records filled.
    void bufferDone(unsigned int pcmBytes, unsigned int markCount);

    // The end of processing: writes the audio file of a conversion.
    void processingEnded();
    // True while the running synthesis still belongs to the current utterance.
    bool current() const { return m_taskGeneration.load() == m_generation.load(); }
    const VE_HSAFE& instanceHandle() const { return m_hTtsInst; }
    int sampleRate() const { return m_sampleRate; }

signals:
    void savingAudioDone(QString sfilename);

protected:
    void synthesise(int generation);
    bool sendParams(VE_PARAM* params, uint16_t count, const char* operation);
    int readParam(uint32_t id, const char* operation);

    QByteArray m_pcmBuffer;
    QVector<VE_MARKINFO> m_markBuffer;
    VPLATFORM_INSTALL m_install{};
    VPLATFORM_RESOURCES m_resources{};
    VE_HSAFE m_hSpeech{};
    VE_HSAFE m_hTtsInst{};
    VE_OUTDEVINFO m_outDevInfo{};
    int m_sampleRate;

    // The language folder handed to the platform services, kept for their lifetime.
    std::string m_languagesFolder;
    const char* m_folders[1] = {nullptr};

    // The text of the current utterance as the engine reads it (UTF-8), and for
    // each of its bytes the offset of its character in the UTF-16 text: marks
    // count bytes, the controller counts UTF-16 units.
    QByteArray m_utf8;
    std::vector<int> m_utf16At;

    // A say or stop starts a new generation; a task of an older one has nothing to do.
    std::atomic<int> m_generation{0};
    std::atomic<int> m_taskGeneration{0};
    std::atomic<bool> m_bEnded{false};
    std::atomic<bool> m_bConverting{false};
    QFuture<void> m_saveFuture;
};

// The engine's output callback, registered by initAudio.
VE_RESULT vout_Write(VE_HSAFE hTtsInst, void* pUserData, VE_CALLBACKMSG* pcbMessage);
