/*
 * Drives the ve_tts engine for one voice. initTTS brings up the platform services, the engine and
 * an instance; initAudio registers vout_Write. say converts the text to UTF-8 with a map back to
 * UTF-16 offsets and runs synthesis on a pool thread. From that thread the engine calls vout_Write
 * to borrow the PCM and mark buffers and to report each filled block; bufferDone hands the block
 * to the audio layer with its marks remapped. A generation counter, bumped by each say and stop,
 * tells a stale task or callback that it no longer owns the output.
 */
#include "cerencetts.h"
#include "paths.h"
#include "ttsaudiolayer.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <cstring>

namespace {

// Parameter ids passed to the engine's parameter lists.
enum : uint32_t {
    kParamVoice = 2,
    kParamFrequency = 7,
    kParamVolume = 8,
    kParamRate = 9,
    kParamPitch = 10,
    kParamMarks = 19,
};

// The value is cast to 16 bits, so values outside 0..65535 wrap: 70000 becomes 4464.
VE_PARAM numberEntry(uint32_t id, int value)
{
    VE_PARAM p{};
    p.eID = id;
    p.uValue.usValue = static_cast<uint16_t>(value);
    return p;
}

VE_PARAM stringEntry(uint32_t id, const QByteArray& value)
{
    VE_PARAM p{};
    p.eID = id;
    // Copying at most size minus one bytes into the zeroed entry always leaves a terminator; a
    // longer voice name is cut short.
    std::strncpy(p.uValue.szStringValue, value.constData(), sizeof p.uValue.szStringValue - 1);
    return p;
}

const char* errorText(VE_RESULT rc)
{
    const char* text = ve_ttsGetErrorString(rc);
    return text ? text : "unknown error";
}

// A handle counts as open only while its data pointer is set; initTTS clears handles on failure so
// this stays false.
bool isSet(const VE_HSAFE& h)
{
    return h.pHandleData != nullptr;
}

// Appends the UTF-8 form of one code point.
void appendUtf8(QByteArray& out, uint cp)
{
    // For example, U+00E9 takes the two-byte branch: 0xC0|0x03 and 0x80|0x29 give C3 A9.
    if (cp < 0x80) {
        out.append(char(cp));
    } else if (cp < 0x800) {
        out.append(char(0xC0 | (cp >> 6)));
        out.append(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.append(char(0xE0 | (cp >> 12)));
        out.append(char(0x80 | ((cp >> 6) & 0x3F)));
        out.append(char(0x80 | (cp & 0x3F)));
    } else {
        out.append(char(0xF0 | (cp >> 18)));
        out.append(char(0x80 | ((cp >> 12) & 0x3F)));
        out.append(char(0x80 | ((cp >> 6) & 0x3F)));
        out.append(char(0x80 | (cp & 0x3F)));
    }
}

} // namespace

// Runs on the synthesis thread with the adapter passed as user data by initAudio. It always
// returns 0, whatever the message.
VE_RESULT vout_Write(VE_HSAFE, void* pUserData, VE_CALLBACKMSG* msg)
{
    auto* tts = static_cast<CerenceTTS*>(pUserData);
    if (!tts || !msg)
        return 0;
    // A stop that came before the engine took up the text did not reach it: pass it on.
    if (!tts->current()) {
        ve_ttsStop(tts->instanceHandle());
        return 0;
    }
    auto* out = static_cast<VE_OUTDATA*>(msg->pParam);
    switch (msg->eMessage) {
    case VE_MSG_BEGINPROCESS:
        qDebug() << "Text-to-speech process has started";
        break;
    case VE_MSG_ENDPROCESS:
        qDebug() << "Text-to-speech process has ended";
        tts->processingEnded();
        break;
    // The engine writes each next block into the adapter's own PCM and mark buffers. The mark
    // length is given in bytes, as markBufferSize computes it.
    case VE_MSG_OUTBUFREQ:
        if (out) {
            out->pOutPcmBuf = tts->buffer();
            out->cntPcmBufLen = tts->bufferSize();
            out->pMrkList = reinterpret_cast<VE_MRKINFO*>(tts->markBuffer());
            out->cntMrkListLen = tts->markBufferSize();
        }
        break;
    // An empty block is not passed on.
    case VE_MSG_OUTBUFDONE:
        if (out && out->cntPcmBufLen != 0)
            tts->bufferDone(out->cntPcmBufLen, out->cntMrkListLen);
        break;
    default:
        break;
    }
    return 0;
}

CerenceTTS::CerenceTTS(const QString& voiceName, int sampleRate, int volume, int pitch, QObject* parent,
                       TtsAudioLayer** layer)
    : NelvoTts(parent, layer), m_pcmBuffer(kPcmBufferBytes, '\0'), m_markBuffer(kMarkRecords),
      m_sampleRate(sampleRate)
{
    // The mark records start zeroed, before any block fills them.
    std::memset(m_markBuffer.data(), 0, size_t(m_markBuffer.size()) * sizeof(VE_MARKINFO));
    // Audio setup runs after initTTS whatever the result; m_bInitialized records whether the
    // engine came up.
    m_bInitialized = initTTS(voiceName, volume, pitch);
    initAudio();
    qDebug() << "CerenceTTS" << voiceName;
}

// Teardown runs in the reverse of initTTS: stop, wait for both tasks, close the instance,
// uninitialise the engine, release the platform interfaces.
CerenceTTS::~CerenceTTS()
{
    // Only the live layer is touched: the controller may have dropped it already.
    TtsAudioLayer* layer = audioLayer();
    if (layer && layer == TtsAudioLayer::m_pTtsAudioLayer)
        layer->stop();
    // A new generation makes a task that has not started return at once, and makes callbacks see
    // the output as not current.
    ++m_generation;
    if (isSet(m_hTtsInst))
        ve_ttsStop(m_hTtsInst);
    // The synthesis task uses the instance and the save task emits from this object, so both must
    // finish before anything is freed.
    m_future.waitForFinished();
    m_saveFuture.waitForFinished();
    if (isSet(m_hTtsInst))
        ve_ttsClose(m_hTtsInst);
    if (isSet(m_hSpeech))
        ve_ttsUnInitialize(m_hSpeech);
    vplatform_ReleaseInterfaces(&m_install);
}

bool CerenceTTS::initTTS(const QString& voiceName, int volume, int pitch)
{
    // Handles start cleared, so a step that fails leaves the later ones unset and the destructor
    // skips them.
    m_install = VPLATFORM_INSTALL{};
    m_resources = VPLATFORM_RESOURCES{};
    m_hSpeech = VE_HSAFE{};
    m_hTtsInst = VE_HSAFE{};
    m_install.fmtVersion = VPLATFORM_INSTALL_VERSION;
    m_languagesFolder = nelvo::path(nelvo::paths::kVeLanguages);
    m_folders[0] = m_languagesFolder.c_str();
    m_resources.fmtVersion = VPLATFORM_RESOURCES_VERSION;
    m_resources.folderCount = 1;
    m_resources.folders = m_folders;

    VE_RESULT rc = vplatform_GetInterfaces(&m_install, &m_resources);
    if (rc != VPLATFORM_OK) {
        qWarning() << "initTTS" << voiceName << "vplatform_GetInterfaces error:" << Qt::hex << rc;
        return false;
    }
    rc = ve_ttsInitialize(&m_install, &m_hSpeech);
    if (rc != VE_OK) {
        qWarning() << "initTTS ve_ttsInitialize error:" << errorText(rc);
        m_hSpeech = VE_HSAFE{};
        return false;
    }
    rc = ve_ttsOpen(m_hSpeech, m_install.hHeap, m_install.hLog, &m_hTtsInst);
    if (rc != VE_OK) {
        qWarning() << "initTTS ve_ttsOpen error:" << errorText(rc);
        m_hTtsInst = VE_HSAFE{};
        return false;
    }
    const QByteArray name = voiceName.toUtf8();
    // The voice is set together with frequency and marks, so marks are on before any text is
    // processed.
    VE_PARAM open[3] = {stringEntry(kParamVoice, name), numberEntry(kParamFrequency, 2), numberEntry(kParamMarks, 1)};
    rc = ve_ttsSetParamList(m_hTtsInst, open, 3);
    // If the plain voice name is refused, one more try is made with "-ml" appended to it; only
    // when both fail does initialisation fail.
    if (rc != VE_OK) {
        open[0] = stringEntry(kParamVoice, name + "-ml");
        rc = ve_ttsSetParamList(m_hTtsInst, open, 3);
        if (rc != VE_OK) {
            qWarning() << "initTTS" << voiceName << "error:" << errorText(rc);
            return false;
        }
    }
    // A negative volume or pitch keeps the engine's own setting. A failed volume is only logged
    // and does not fail initialisation.
    if (volume >= 0) {
        VE_PARAM v = numberEntry(kParamVolume, volume);
        sendParams(&v, 1, "initTTS volume");
    }
    if (pitch >= 0)
        setPitch(pitch);
    return true;
}

void CerenceTTS::initAudio()
{
    // vout_Write casts this pointer back to reach the adapter.
    m_outDevInfo.pUserData = this;
    m_outDevInfo.pfOutNotify = vout_Write;
    ve_ttsSetOutDevice(m_hTtsInst, &m_outDevInfo);
}

void CerenceTTS::say(const QString& text, int delayMs)
{
    // Stopping first lets the previous synthesis finish before m_utf8 and m_utf16At, which it
    // reads, are rebuilt.
    stop();
    beginUtterance(text);

    // The engine's text and where each of its bytes lies in the UTF-16 text.
    m_utf8.clear();
    m_utf16At.clear();
    m_utf8.reserve(text.size() * 3);
    m_utf16At.reserve(size_t(text.size()) * 3 + 1);
    // For "aé😀" the UTF-16 units are a at 0, é at 1 and the emoji at 2 and 3. Their 1, 2 and 4
    // UTF-8 bytes give the map [0,1,1,2,2,2,2], to which the length 4 is added below.
    for (int i = 0; i < text.size();) {
        uint cp = text.at(i).unicode();
        int units = 1;
        if (QChar::isHighSurrogate(cp) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            units = 2;
        } else if (QChar::isSurrogate(cp)) {
            cp = 0xFFFD; // a lone half of a pair is no character
        }
        const int before = m_utf8.size();
        appendUtf8(m_utf8, cp);
        m_utf16At.insert(m_utf16At.end(), size_t(m_utf8.size() - before), i);
        i += units;
    }
    // The closing entry lets a mark that ends at the last byte map to the end of the text.
    m_utf16At.push_back(text.size());

    // Whether this utterance is a conversion is fixed now, so a later change of the output flag
    // does not affect it.
    m_bConverting = m_bOutputToFile.load();
    m_bEnded = false;
    // The task carries its own generation number, so it can tell whether a later say or stop has
    // overtaken it.
    const int generation = ++m_generation;
    m_future = QtConcurrent::run([this, generation] { synthesise(generation); });
    if (TtsAudioLayer* layer = audioLayer())
        layer->startTimer(delayMs);
}

void CerenceTTS::synthesise(int generation)
{
    if (generation != m_generation.load())
        return; // stopped before it began
    // From here current() stays true until another say or stop bumps m_generation.
    m_taskGeneration = generation;
    // The engine gets the text as plain format with its length in UTF-8 bytes.
    VE_INTEXT in{VE_TEXTFORMAT_PLAIN, uint32_t(m_utf8.size()), m_utf8.constData()};
    QElapsedTimer timer;
    timer.start();
    ve_ttsProcessText2Speech(m_hTtsInst, &in);
    qDebug() << "TTS processing finished in" << timer.elapsed() << "ms";
    // An engine that could not start (no instance) sends no end message; a
    // conversion must still end, or the book conversion waits for ever.
    if (!m_bEnded && current())
        processingEnded();
}

void CerenceTTS::processingEnded()
{
    // Setting this first stops synthesise from calling in a second time after the end message.
    m_bEnded = true;
    if (!outputToFile() || !m_bConverting)
        return;
    // Clearing the flag before writing means a second call cannot write the same file twice.
    m_bConverting = false;
    const QString fileName = getAudioOutFileName();
    if (!writeToMp3(fileName.toUtf8().constData()))
        qWarning() << "CerenceTTS: could not write" << fileName;
    m_bUtteranceOpen = false;
    // The signal is emitted on a pool thread; the destructor waits on m_saveFuture.
    m_saveFuture = QtConcurrent::run([this, fileName] { emit savingAudioDone(fileName); });
}

void CerenceTTS::convertTextToAudio(const QString& text, const QString& fileName)
{
    stop();
    NelvoTts::convertTextToAudio(text, fileName);
}

// The audio stops first, then the generation rises so late callbacks are ignored. The engine is
// then told to stop, and the task is awaited before the utterance ends.
void CerenceTTS::stop()
{
    if (TtsAudioLayer* layer = audioLayer())
        layer->stop();
    ++m_generation;
    if (isSet(m_hTtsInst))
        ve_ttsStop(m_hTtsInst);
    m_future.waitForFinished();
    endUtterance();
    if (m_bConverting) {
        // An interrupted conversion writes no file; the layer plays again.
        m_bConverting = false;
        if (TtsAudioLayer* layer = audioLayer()) {
            // The layer goes back to playing and drops what was collected for the file.
            layer->m_bToFile = false;
            layer->clearFileData();
        }
        m_bOutputToFile = false;
    }
}

char* CerenceTTS::buffer()
{
    return m_pcmBuffer.data();
}

unsigned int CerenceTTS::bufferSize()
{
    return unsigned(m_pcmBuffer.size());
}

VE_MARKINFO* CerenceTTS::markBuffer()
{
    return m_markBuffer.data();
}

// The length is in bytes: 100 records times the record size.
unsigned int CerenceTTS::markBufferSize()
{
    return unsigned(m_markBuffer.size()) * unsigned(sizeof(VE_MARKINFO));
}

void CerenceTTS::bufferDone(unsigned int pcmBytes, unsigned int markCount)
{
    TtsAudioLayer* layer = audioLayer();
    if (pcmBytes != 0 && layer) {
        // For example, a 300-byte block with a 4096-byte output buffer is zero-filled from 300 to
        // 4095 and sent as 4096 bytes. A negative layer size counts as 0, so the block is not
        // padded.
        unsigned int length = std::min(pcmBytes, bufferSize());
        const unsigned int out = unsigned(std::max(0, layer->bufferSize()));
        if (length < out) {
            // A short block, above all the last one, still fills one output buffer.
            const unsigned int padded = std::min(out, bufferSize());
            std::memset(buffer() + length, 0, padded - length);
            length = padded;
        }
        layer->appendSample(buffer(), length);
    }
    // Only word marks go on, at most as many as the buffer holds.
    const unsigned int count = std::min(markCount, unsigned(m_markBuffer.size()));
    const int mapped = int(m_utf16At.size());
    for (unsigned int i = 0; i < count; ++i) {
        VE_MARKINFO mark = m_markBuffer[int(i)];
        if (mark.eMrkType != kWordMark)
            continue;
        // With the map [0,1,1,2,2,2,2,4], a mark at byte 3 of length 4 starts at unit 2 and ends
        // at unit 4, so its length is 2. Positions past the map are clamped to its last entry.
        if (mapped > 0) { // bytes of the engine's text to UTF-16 units
            const qint64 begin = std::min<qint64>(mark.cntSrcPos, mapped - 1);
            const qint64 end = std::min<qint64>(qint64(mark.cntSrcPos) + mark.cntSrcTextLen, mapped - 1);
            mark.cntSrcPos = uint32_t(m_utf16At[size_t(begin)]);
            mark.cntSrcTextLen = uint32_t(m_utf16At[size_t(end)] - m_utf16At[size_t(begin)]);
        }
        addMark(mark);
    }
}

// It logs the failed operation by name and returns whether the engine accepted the list.
bool CerenceTTS::sendParams(VE_PARAM* params, uint16_t count, const char* operation)
{
    const VE_RESULT rc = ve_ttsSetParamList(m_hTtsInst, params, count);
    if (rc != VE_OK)
        qWarning() << operation << "error:" << errorText(rc);
    return rc == VE_OK;
}

// It asks for one numeric parameter and returns its 16-bit value.
int CerenceTTS::readParam(uint32_t id, const char* operation)
{
    VE_PARAM p = numberEntry(id, 0);
    const VE_RESULT rc = ve_ttsGetParamList(m_hTtsInst, &p, 1);
    if (rc != VE_OK)
        qWarning() << operation << "error:" << errorText(rc);
    return p.uValue.usValue;
}

void CerenceTTS::setSpeechRate(int rate)
{
    VE_PARAM p = numberEntry(kParamRate, rate);
    sendParams(&p, 1, "setSpeechRate");
}

int CerenceTTS::getSpeechRate()
{
    return readParam(kParamRate, "getSpeechRate");
}

void CerenceTTS::setVolume(int volume)
{
    VE_PARAM p = numberEntry(kParamVolume, volume);
    sendParams(&p, 1, "setVolume");
}

int CerenceTTS::getVolume()
{
    return readParam(kParamVolume, "getVolume");
}

void CerenceTTS::setPitch(int pitch)
{
    VE_PARAM p = numberEntry(kParamPitch, pitch);
    sendParams(&p, 1, "setPitch");
}

int CerenceTTS::getPitch()
{
    return readParam(kParamPitch, "getPitch");
}

// The engine's audio runs at kAudioRate. A layer at another rate is replaced, and the owner's
// pointer is updated so everyone uses the new layer.
void CerenceTTS::connectToAudioLayer()
{
    TtsAudioLayer* layer = audioLayer();
    if (layer && layer->getSampleRate() != kAudioRate) {
        layer = TtsAudioLayer::Reset(kAudioRate);
        if (m_ppAudioLayer)
            *m_ppAudioLayer = layer;
    }
    NelvoTts::connectToAudioLayer();
}
