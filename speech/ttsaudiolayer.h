#pragma once
// The one PCM output of the process (16-bit signed little-endian mono): a
// QAudioOutput pulling from a large ring that the engines fill from their
// synthesis threads, or, in file mode, a memory buffer written out as WAV/MP3.
#include <QAudioFormat>
#include <QAudioOutput>
#include <QByteArray>
#include <QIODevice>
#include <QMetaObject>
#include <QMutex>
#include <QTimer>
#include <QVector>
#include <atomic>
#include <functional>

// Ring of unplayed samples. Appended from synthesis threads, read by the audio
// output in the layer's thread; its own lock guards the two positions.
class CircularBuffer : public QIODevice
{
    Q_OBJECT
public:
    static constexpr qint64 kCapacity = 40000000; // about 15 min of 22050 Hz mono

    explicit CircularBuffer(QObject* parent = nullptr, qint64 capacity = kCapacity);
    ~CircularBuffer() override;

    // Stores what fits without overwriting unread bytes; returns the count stored.
    qint64 Append(const char* data, qint64 len);
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }

    // Forgets everything unread (both positions back to 0).
    void discard();
    qint64 unread() const;
    qint64 capacity() const { return m_capacity; }
    qint64 readPos() const;
    qint64 writePos() const;
    // For tests of wrapping: places both positions (0 <= pos < capacity).
    void setPositions(qint64 readPos, qint64 writePos);
    // Reads hand out whole frames only (an odd byte count makes the sound
    // server refuse the write and Qt's PulseAudio output keep its lock).
    void setFrameSize(int bytes) { m_frameSize = bytes > 0 ? bytes : 1; }

protected:
    qint64 readData(char* data, qint64 maxLen) override;
    // The device is written only through Append.
    qint64 writeData(const char* data, qint64 len) override;

private:
    qint64 unreadLocked() const;

    char* m_data = nullptr;
    qint64 m_capacity = kCapacity;
    qint64 m_readPos = 0;
    qint64 m_writePos = 0;
    int m_frameSize = 1;
    mutable QMutex m_lock;
};

// MP3 encoding in the device's chunks, apart from LAME so it can be checked.
class Mp3Encoder
{
public:
    virtual ~Mp3Encoder() = default;
    // Returns the bytes written to out, or < 0 on error.
    virtual int encode(const short* samples, int count, unsigned char* out, int outSize) = 0;
    virtual int flush(unsigned char* out, int outSize) = 0;
};

namespace nelvo::audiofile {
constexpr int kMp3ChunkBytes = 8192;
constexpr int kMp3OutBytes = 12320; // LAME's worst case for one chunk: 1.25 * 4096 + 7200
// The 44-byte RIFF header of 16-bit PCM with pcmBytes of data.
QByteArray wavHeader(int sampleRate, int bitsPerSample, int channels, quint32 pcmBytes);
// Feeds pcm to enc in 8192-byte chunks (an odd trailing byte is ignored), then
// flushes; out() receives every non-empty piece. False when enc or out fails.
bool encodeMp3(const QByteArray& pcm, Mp3Encoder& enc, const std::function<bool(const unsigned char*, int)>& out);
} // namespace nelvo::audiofile

class TtsAudioLayer : public QAudioOutput
{
public:
    // The current layer, created or replaced when there is none or its rate
    // differs. Controller's thread only; callers stop the engine in use first.
    static TtsAudioLayer* instance(QObject* parent, int sampleRate);
    // Replaces the current layer (a negative rate keeps its rate), same parent.
    static TtsAudioLayer* Reset(int sampleRate);

    // Read by synthesis threads (NelvoTts::audioLayer) to tell a stale layer pointer.
    static std::atomic<TtsAudioLayer*> m_pTtsAudioLayer;
    // Process-wide: sample appends, clearing, starting playback, engines' state queries.
    static QMutex m_Mutex;

    ~TtsAudioLayer() override;

    // Queues len bytes of PCM (any thread).
    void appendSample(const char* data, unsigned int len);
    // Arms the playback start; does nothing in file mode. Playback starts once
    // the ring holds samples (or after a second without any): the sound
    // server sizes its start-up buffer by what is there when it starts, and
    // would hold back an utterance shorter than its default.
    void startTimer(int ms);
    void stop();
    void clear();
    int getSampleRate() const;
    bool writeToWave(const char* path);
    bool writeToMp3(const char* path);

    // File mode: samples collect in the file buffer and nothing plays.
    std::atomic<bool> m_bToFile{false};
    // The selected sink is the built-in one; otherwise playback needs a connected
    // Bluetooth audio device.
    std::atomic<bool> m_bLocalOutput{true};

    CircularBuffer* buffer() const { return m_pBuffer; }
    // Copy of the samples collected in file mode.
    QByteArray fileData() const;
    // Empties the file buffer (under m_Mutex).
    void clearFileData();
    bool isTimerActive() const { return m_timer.isActive(); }

    // How the layer asks whether a Bluetooth audio device is connected. Unset,
    // it asks its parent's isBtDeviceConnected() (slot or invokable) if it has one.
    static void setBtDeviceQuery(std::function<bool()> query);

private:
    TtsAudioLayer(const QAudioFormat& format, QObject* parent);
    static QAudioFormat chooseFormat(int sampleRate);
    static void destroyCurrent();
    void startStep();
    bool btDeviceConnected() const;

    // The format asked for (or the device's nearest); QAudioOutput reports
    // an invalid one when there is no device at all.
    QAudioFormat m_format;
    QByteArray m_fileData;
    CircularBuffer* m_pBuffer = nullptr;
    QTimer m_timer;
    QMetaObject::Connection m_timerConnection;
    // Time already spent waiting for the first samples of this start.
    int m_startWaitMs = 0;
};
