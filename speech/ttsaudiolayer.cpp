/*
 * Gives the process one 16-bit mono PCM output. Synthesis threads push samples through
 * appendSample into a lock-guarded ring, which the QAudioOutput base pulls in whole frames once a
 * short polling timer sees data. In file mode the samples go into a byte array instead, which is
 * later written as WAV or MP3. instance and Reset create, replace and publish the single layer
 * through an atomic pointer under a process-wide recursive mutex, and destroyCurrent unpublishes
 * the layer before deleting it. Playback to a non-local sink starts only when the Bluetooth query
 * answers yes.
 */
#include "ttsaudiolayer.h"

#include <QAudioDeviceInfo>
#include <QDebug>
#include <QMutexLocker>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <lame/lame.h>
#include <memory>

// ---------------------------------------------------------------- ring

CircularBuffer::CircularBuffer(QObject* parent, qint64 capacity)
    : QIODevice(parent), m_data(new char[static_cast<size_t>(capacity)]), m_capacity(capacity)
{
}

CircularBuffer::~CircularBuffer()
{
    delete[] m_data;
}

qint64 CircularBuffer::unreadLocked() const
{
    // Unread bytes from the read position to the write position, with wrapping. Capacity 10, read
    // 8, write 3 gives 10 - 8 + 3 = 5. Equal positions mean empty.
    return m_writePos >= m_readPos ? m_writePos - m_readPos : m_capacity - m_readPos + m_writePos;
}

qint64 CircularBuffer::unread() const
{
    QMutexLocker lock(&m_lock);
    return unreadLocked();
}

qint64 CircularBuffer::readPos() const
{
    QMutexLocker lock(&m_lock);
    return m_readPos;
}

qint64 CircularBuffer::writePos() const
{
    QMutexLocker lock(&m_lock);
    return m_writePos;
}

void CircularBuffer::setPositions(qint64 readPos, qint64 writePos)
{
    QMutexLocker lock(&m_lock);
    // Both positions are clamped into the ring, so any pair gives a valid, possibly empty, state.
    m_readPos = std::clamp<qint64>(readPos, 0, m_capacity - 1);
    m_writePos = std::clamp<qint64>(writePos, 0, m_capacity - 1);
}

void CircularBuffer::discard()
{
    QMutexLocker lock(&m_lock);
    m_readPos = m_writePos = 0;
}

qint64 CircularBuffer::Append(const char* data, qint64 len)
{
    if (!data || len <= 0)
        return 0;
    QMutexLocker lock(&m_lock);
    // One byte stays free so that a full ring differs from an empty one.
    const qint64 room = m_capacity - 1 - unreadLocked();
    // A longer input is cut to the free room, so the caller sees fewer bytes stored. Unread bytes
    // are never overwritten.
    qint64 remaining = std::min(len, room);
    qint64 stored = 0;
    while (remaining > 0) {
        // At most two copies: up to the read position when write is behind it, else up to the
        // ring's end. Example: capacity 10, read 4, write 7, 5 bytes. Room is 6, the first 3 bytes
        // reach the end, write wraps to 0, then 2 more go to 0..1.
        const qint64 limit = m_writePos < m_readPos ? m_readPos - m_writePos : m_capacity - m_writePos;
        const qint64 n = std::min(remaining, limit);
        std::memcpy(m_data + m_writePos, data + stored, static_cast<size_t>(n));
        m_writePos = (m_writePos + n) % m_capacity;
        stored += n;
        remaining -= n;
    }
    return stored;
}

qint64 CircularBuffer::readData(char* dst, qint64 maxLen)
{
    if (maxLen <= 0)
        return 0;
    QMutexLocker lock(&m_lock);
    qint64 remaining = std::min(maxLen, unreadLocked());
    // Rounded down to whole frames. With 2-byte frames and 7 unread bytes, 6 are handed out and
    // the odd byte waits for its partner.
    remaining -= remaining % m_frameSize;
    qint64 done = 0;
    while (remaining > 0) {
        // Copies up to the write position, or first to the ring's end when the unread span wraps.
        const qint64 limit = m_writePos >= m_readPos ? m_writePos - m_readPos : m_capacity - m_readPos;
        const qint64 n = std::min(remaining, limit);
        std::memcpy(dst + done, m_data + m_readPos, static_cast<size_t>(n));
        m_readPos = (m_readPos + n) % m_capacity;
        done += n;
        remaining -= n;
    }
    return done;
}

qint64 CircularBuffer::writeData(const char*, qint64)
{
    // Writes through the QIODevice interface are refused with zero bytes; the device is opened
    // read-only.
    return 0;
}

qint64 CircularBuffer::bytesAvailable() const
{
    qint64 n = unread();
    // Uses the same frame rounding as readData, so the output is never told of bytes it cannot
    // read; QIODevice's own buffered count is added.
    n -= n % m_frameSize;
    return n + QIODevice::bytesAvailable();
}

// ---------------------------------------------------------------- files

namespace nelvo::audiofile {

namespace {
void put16(QByteArray& b, quint16 v)
{
    // Little-endian, as RIFF requires: 0x1234 is stored as 0x34, then 0x12.
    b.append(char(v & 0xff)).append(char(v >> 8));
}
void put32(QByteArray& b, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        b.append(char((v >> (8 * i)) & 0xff));
}
} // namespace

QByteArray wavHeader(int sampleRate, int bitsPerSample, int channels, quint32 pcmBytes)
{
    QByteArray h;
    h.reserve(44);
    h.append("RIFF", 4);
    // The RIFF size counts everything after its own field: 4 bytes of WAVE, 24 of fmt chunk and 8
    // of data header, hence pcmBytes + 36.
    put32(h, pcmBytes + 36);
    h.append("WAVE", 4);
    h.append("fmt ", 4);
    // An fmt chunk of 16 bytes, format code 1 for integer PCM.
    put32(h, 16);
    put16(h, 1);
    put16(h, quint16(channels));
    put32(h, quint32(sampleRate));
    // Byte rate and block align. 22050 Hz 16-bit mono gives 44100 bytes per second and 2-byte
    // frames.
    put32(h, quint32(channels * (sampleRate * bitsPerSample / 8)));
    put16(h, quint16(channels * bitsPerSample / 8));
    put16(h, quint16(bitsPerSample));
    h.append("data", 4);
    put32(h, pcmBytes);
    return h;
}

bool encodeMp3(const QByteArray& pcm, Mp3Encoder& enc, const std::function<bool(const unsigned char*, int)>& out)
{
    std::vector<unsigned char> buf(kMp3OutBytes);
    std::vector<short> samples(kMp3ChunkBytes / 2);
    bool ok = true;
    // 20000 bytes go in as chunks of 8192, 8192 and 3616 bytes, that is 4096, 4096 and 1808
    // samples.
    for (qint64 off = 0; off < pcm.size(); off += kMp3ChunkBytes) {
        const qint64 chunk = std::min<qint64>(kMp3ChunkBytes, pcm.size() - off);
        const int count = int(chunk / 2);
        // Copied: the byte array need not be aligned for short.
        std::memcpy(samples.data(), pcm.constData() + off, size_t(count) * 2);
        const int n = enc.encode(samples.data(), count, buf.data(), int(buf.size()));
        // A failed chunk sets the result false, but later chunks and the flush still run.
        if (n < 0)
            ok = false;
        else if (n > 0 && !out(buf.data(), n))
            ok = false;
    }
    // The flush emits what the encoder still holds, through the same output buffer.
    const int n = enc.flush(buf.data(), int(buf.size()));
    if (n < 0)
        ok = false;
    else if (n > 0 && !out(buf.data(), n))
        ok = false;
    return ok;
}

} // namespace nelvo::audiofile

namespace {
// LAME is set up for mono input at the given rate with default VBR. If initialisation fails, the
// handle is closed and cleared, so ok() reports it and writeToMp3 stops before encoding.
class LameEncoder : public Mp3Encoder
{
public:
    explicit LameEncoder(int sampleRate) : m_lame(lame_init())
    {
        if (!m_lame)
            return;
        lame_set_in_samplerate(m_lame, sampleRate);
        lame_set_VBR(m_lame, vbr_default);
        lame_set_mode(m_lame, MONO);
        lame_set_num_channels(m_lame, 1);
        if (lame_init_params(m_lame) < 0) {
            lame_close(m_lame);
            m_lame = nullptr;
        }
    }
    ~LameEncoder() override
    {
        if (m_lame)
            lame_close(m_lame);
    }
    bool ok() const { return m_lame != nullptr; }
    int encode(const short* samples, int count, unsigned char* out, int outSize) override
    {
        // Mono: the samples go in as the left channel, no right channel.
        return lame_encode_buffer(m_lame, samples, nullptr, count, out, outSize);
    }
    int flush(unsigned char* out, int outSize) override { return lame_encode_flush(m_lame, out, outSize); }

private:
    lame_global_flags* m_lame;
};

struct FileCloser
{
    void operator()(FILE* f) const
    {
        if (f)
            std::fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A function-local static, so the query set by setBtDeviceQuery is shared by every layer,
// including replacements.
std::function<bool()>& btQuery()
{
    static std::function<bool()> q;
    return q;
}
} // namespace

// ---------------------------------------------------------------- layer

std::atomic<TtsAudioLayer*> TtsAudioLayer::m_pTtsAudioLayer{nullptr};
// Recursive: starting playback under it emits state changes whose slots
// (sayStarted, sayFinished) may ask an engine whether it speaks.
QMutex TtsAudioLayer::m_Mutex(QMutex::Recursive);

// Asks for 16-bit signed little-endian mono PCM at the given rate. A present default device that
// refuses it gets its nearest usable format instead.
QAudioFormat TtsAudioLayer::chooseFormat(int sampleRate)
{
    QAudioFormat format;
    format.setSampleRate(sampleRate);
    format.setChannelCount(1);
    format.setSampleSize(16);
    format.setCodec(QStringLiteral("audio/pcm"));
    format.setByteOrder(QAudioFormat::LittleEndian);
    format.setSampleType(QAudioFormat::SignedInt);

    const QAudioDeviceInfo device = QAudioDeviceInfo::defaultOutputDevice();
    if (!device.isNull() && !device.isFormatSupported(format)) {
        const QAudioFormat nearest = device.nearestFormat(format);
        // Without a working device there is no nearest format: keep ours, so
        // that files, marks and a later device still get the right rate.
        if (nearest.isValid() && nearest.sampleRate() > 0) {
            format = nearest;
            qWarning() << "Raw audio format not supported by backend";
            qWarning() << "Using nearest format" << format.sampleRate() << format.sampleSize() << format.codec()
                       << format.byteOrder() << format.sampleType();
        } else {
            qWarning() << "No audio output device supports" << sampleRate << "Hz; keeping it";
        }
    }
    return format;
}

TtsAudioLayer* TtsAudioLayer::instance(QObject* parent, int sampleRate)
{
    // With the same rate the current layer is kept, so repeated calls with one rate do not rebuild
    // the output.
    if (TtsAudioLayer* current = m_pTtsAudioLayer; current && current->getSampleRate() == sampleRate)
        return current;
    if (TtsAudioLayer* current = m_pTtsAudioLayer) {
        // A replacement keeps the old layer's parent unless a new one is given; a first layer
        // needs a parent.
        if (!parent)
            parent = current->parent();
        destroyCurrent();
    } else if (!parent) {
        qDebug() << "parent == NULL error";
        return nullptr;
    }
    // Built outside m_Mutex and published under it, the same lock under which destroyCurrent
    // clears the pointer.
    TtsAudioLayer* layer = new TtsAudioLayer(chooseFormat(sampleRate), parent);
    QMutexLocker lock(&m_Mutex);
    m_pTtsAudioLayer = layer;
    return layer;
}

TtsAudioLayer* TtsAudioLayer::Reset(int sampleRate)
{
    TtsAudioLayer* current = m_pTtsAudioLayer;
    if (!current) {
        qWarning() << "TtsAudioLayer::Reset without a layer";
        return nullptr;
    }
    QObject* parent = current->parent();
    // Negative means keep: Reset(-1) rebuilds at the current rate, choosing the format again for
    // the present default device.
    const int rate = sampleRate < 0 ? current->getSampleRate() : sampleRate;
    destroyCurrent();
    TtsAudioLayer* layer = new TtsAudioLayer(chooseFormat(rate), parent);
    QMutexLocker lock(&m_Mutex);
    m_pTtsAudioLayer = layer;
    return layer;
}

void TtsAudioLayer::destroyCurrent()
{
    TtsAudioLayer* old = nullptr;
    {
        // Waits for an append in progress; from here on no engine finds the layer.
        QMutexLocker lock(&m_Mutex);
        old = m_pTtsAudioLayer;
        m_pTtsAudioLayer = nullptr;
    }
    // Not under the lock: the sound backend runs the event loop while it
    // closes, and a slot there may ask an engine whether it speaks.
    delete old;
}

TtsAudioLayer::TtsAudioLayer(const QAudioFormat& format, QObject* parent)
    : QAudioOutput(format, parent), m_format(format)
{
    // 16384 bytes of output buffer, with position notifications every 50 ms.
    setBufferSize(16384);
    setNotifyInterval(50);
    m_pBuffer = new CircularBuffer(this);
    // Frames of an invalid format count as one byte, so the ring's rounding never divides by zero;
    // 16-bit mono gives 2.
    m_pBuffer->setFrameSize(std::max(1, format.bytesPerFrame()));
    m_pBuffer->open(QIODevice::ReadOnly);
    m_timer.setSingleShot(true);
    // The single-shot timer drives startStep, both for the first start and for each 5 ms poll.
    m_timerConnection = QObject::connect(&m_timer, &QTimer::timeout, this, [this] { startStep(); });
}

TtsAudioLayer::~TtsAudioLayer()
{
    // When the layer is deleted other than through destroyCurrent, for example with its parent,
    // the published pointer is cleared so engines stop finding it.
    if (m_pTtsAudioLayer == this) {
        QMutexLocker lock(&m_Mutex);
        m_pTtsAudioLayer = nullptr;
    }
    // The timer is stopped and disconnected first, so no startStep runs on a half-destroyed layer.
    m_timer.stop();
    QObject::disconnect(m_timerConnection);
    QAudioOutput::stop();
    // m_pBuffer is a child and goes with the QObject base.
}

void TtsAudioLayer::setBtDeviceQuery(std::function<bool()> query)
{
    btQuery() = std::move(query);
}

bool TtsAudioLayer::btDeviceConnected() const
{
    // A registered query wins. Otherwise the parent's method is looked up by signature and called
    // directly in this thread, and the answer is false when there is neither.
    if (btQuery())
        return btQuery()();
    QObject* p = parent();
    if (!p || p->metaObject()->indexOfMethod("isBtDeviceConnected()") < 0)
        return false;
    bool connected = false;
    QMetaObject::invokeMethod(p, "isBtDeviceConnected", Qt::DirectConnection, Q_RETURN_ARG(bool, connected));
    return connected;
}

void TtsAudioLayer::startStep()
{
    constexpr int kWaitStepMs = 5;
    constexpr int kMaxWaitMs = 1000;
    // Polls every 5 ms until the ring holds a whole frame, giving up after 1000 ms (200 polls) and
    // starting anyway.
    if (m_pBuffer->bytesAvailable() == 0 && m_startWaitMs < kMaxWaitMs) {
        m_startWaitMs += kWaitStepMs;
        m_timer.start(kWaitStepMs);
        return;
    }
    m_startWaitMs = 0;
    // Already playing (a late start request of an earlier utterance): a
    // second start would throw away what the output holds.
    if (state() != QAudio::StoppedState)
        return;
    QMutexLocker lock(&m_Mutex);
    const bool local = m_bLocalOutput;
    // For a non-local sink with no Bluetooth device connected, nothing starts and the samples stay
    // in the ring.
    if (!local && !btDeviceConnected())
        return;
    qDebug() << "START_AUDIO" << (local ? "true" : "false");
    // Pull mode: from here on the output reads the ring through readData.
    start(m_pBuffer);
    // A backend that cannot open reports no state change (it was stopped
    // before); say it, so the engine does not wait for ever.
    if (state() == QAudio::StoppedState && error() != QAudio::NoError) {
        // The lock is released before the signal, so its slots run without m_Mutex held.
        lock.unlock();
        emit stateChanged(QAudio::StoppedState);
    }
}

void TtsAudioLayer::appendSample(const char* data, unsigned int len)
{
    if (!data || len == 0)
        return;
    QMutexLocker lock(&m_Mutex);
    if (m_bToFile) {
        // Capped so the byte array's int size cannot overflow; bytes past INT_MAX are dropped.
        m_fileData.append(data, int(std::min<unsigned int>(len, unsigned(INT_MAX - m_fileData.size()))));
        return;
    }
    // Append keeps only what fits in the ring; the stored count is not used here.
    m_pBuffer->Append(data, len);
}

void TtsAudioLayer::startTimer(int ms)
{
    if (m_bToFile)
        return;
    // A new arm starts a fresh 1000 ms wait budget; a negative delay counts as zero.
    m_startWaitMs = 0;
    m_timer.start(std::max(0, ms));
}

void TtsAudioLayer::stop()
{
    // Also cancels a pending start; samples in the ring stay until clear is called.
    m_timer.stop();
    m_startWaitMs = 0;
    QAudioOutput::stop();
}

void TtsAudioLayer::clear()
{
    QMutexLocker lock(&m_Mutex);
    // Clears only the store of the current mode.
    if (m_bToFile)
        m_fileData.clear();
    else
        m_pBuffer->discard();
}

void TtsAudioLayer::clearFileData()
{
    QMutexLocker lock(&m_Mutex);
    m_fileData.clear();
}

QByteArray TtsAudioLayer::fileData() const
{
    QMutexLocker lock(&m_Mutex);
    return m_fileData;
}

int TtsAudioLayer::getSampleRate() const
{
    return m_format.sampleRate();
}

bool TtsAudioLayer::writeToWave(const char* path)
{
    // Works on a copy taken under m_Mutex, so appends may go on while the file is written.
    const QByteArray pcm = fileData();
    const qint64 n = pcm.size();
    if (n <= 0 || !path)
        return false;
    File f(std::fopen(path, "wb"));
    if (!f)
        return false;
    // The data size fits quint32 because appendSample caps the file buffer at INT_MAX bytes.
    const QByteArray header = nelvo::audiofile::wavHeader(getSampleRate(), 16, 1, quint32(n));
    if (std::fwrite(header.constData(), 1, size_t(header.size()), f.get()) != size_t(header.size()))
        return false;
    const size_t written = std::fwrite(pcm.constData(), 1, size_t(n), f.get());
    // A full disk shows only when the file is closed.
    const bool closed = std::fclose(f.release()) == 0;
    return written == size_t(n) && closed;
}

bool TtsAudioLayer::writeToMp3(const char* path)
{
    const QByteArray pcm = fileData();
    if (pcm.size() <= 0 || !path)
        return false;
    File f(std::fopen(path, "wb"));
    if (!f)
        return false;
    // The encoder is built after the file has opened; if it fails, File closes the empty file.
    LameEncoder enc(getSampleRate());
    if (!enc.ok())
        return false;
    FILE* file = f.get();
    const bool encoded = nelvo::audiofile::encodeMp3(
        pcm, enc, [file](const unsigned char* d, int n) { return std::fwrite(d, 1, size_t(n), file) == size_t(n); });
    const bool closed = std::fclose(f.release()) == 0;
    return encoded && closed;
}
