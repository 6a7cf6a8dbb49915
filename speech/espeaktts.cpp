/*
 * Drives eSpeak NG for one adapter. say stops any running synthesis, builds an EspeakText for the
 * utterance and runs synthesise on a worker thread, which calls espeak_Synth and waits with
 * espeak_Synchronize. The engine hands audio blocks and events to callBack, with this adapter as
 * user data; callBack forwards the samples to the audio layer and the word events to
 * onWordMarksAdded, which maps them to engine-text words and stores timed marks. The current
 * voice, the rate flag and the last parameter values are static, shared by all adapters.
 * m_bCancel, set by stop, makes callBack abort synthesis.
 */
#include "espeaktts.h"

#include "paths.h"
#include "ttsaudiolayer.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QtConcurrent/QtConcurrentRun>
#include <clocale>

// Zero means espeak_Initialize has not run. connectToAudioLayer overwrites it with the adapter's
// sample rate, so any nonzero value prevents re-initialisation.
int espeaktts::m_audioRate = 0;
QString espeaktts::m_curr_lang;
QString espeaktts::m_curr_voice;
std::atomic<int> espeaktts::s_rate{-1};
std::atomic<int> espeaktts::s_volume{-1};
std::atomic<int> espeaktts::s_pitch{-1};
std::atomic<int> espeaktts::s_running{0};

namespace {
// Guards the engine's process-wide state (initialisation, voice selection)
// against two adapters in different threads; synthesis itself is serialised
// by the controller speaking through one engine at a time.
QMutex& engineMutex()
{
    static QMutex m;
    return m;
}
} // namespace

int callBack(short* samples, int count, espeak_EVENT* events)
{
    // The adapter is found through the events' user_data, so a call without an event list reaches
    // no adapter and is ignored.
    if (!events)
        return 0;
    auto* tts = static_cast<espeaktts*>(events->user_data);
    if (!tts)
        return 0;
    // Returning 1 makes the engine abandon the rest of the utterance once stop has set m_bCancel.
    if (tts->cancelled())
        return 1;
    // A block without events still carries audio: dropping it would cut words.
    if (samples && count > 0)
        tts->onBufferReady(samples, unsigned(count));
    // The event array ends with an espeakEVENT_LIST_TERMINATED entry. Only word events with a
    // nonzero length become marks.
    for (espeak_EVENT* e = events; e->type != espeakEVENT_LIST_TERMINATED; ++e) {
        if (e->type == espeakEVENT_WORD && e->length > 0)
            tts->onWordMarksAdded(*e);
    }
    return 0;
}

espeaktts::espeaktts(const QString& language, const QString& voiceName, int sampleRate, int volume, int pitch,
                     QObject* parent, TtsAudioLayer** layer)
    : NelvoTts(parent, layer), m_lang(language), m_voice(voiceName), m_sampleRate(sampleRate), m_volume(volume),
      m_pitch(pitch)
{
    // synthStarted is emitted on the worker thread, so this connection queues onSynthStarted onto
    // this object's thread.
    connect(this, &espeaktts::synthStarted, this, &espeaktts::onSynthStarted);
    m_bInitialized = true;
    qDebug() << "espeaktts" << voiceName;
}

espeaktts::~espeaktts()
{
    // Only the live layer is touched: the controller may have dropped it already.
    if (audioLayer())
        stop();
    else if (!isFinished()) {
        // Without a current layer the task is still cancelled and waited for, because it uses this
        // adapter.
        m_bCancel = true;
        espeak_Cancel();
        m_future.waitForFinished();
    }
}

QByteArray espeaktts::dataPath()
{
    const QString home = QString::fromStdString(nelvo::path("/home/pi/"));
    // The engine is given the folder that contains espeak-ng-data, so phontab is looked for inside
    // it. An empty result is passed on as a null path.
    if (QFileInfo::exists(QDir(home).filePath(QStringLiteral("espeak-ng-data/phontab"))))
        return QFile::encodeName(home);
    // Debian's espeak-ng-data: eSpeak NG's built-in default.
    return QByteArray();
}

bool espeaktts::initTTS(const QString& language, const QString& voiceName)
{
    QMutexLocker lock(&engineMutex());
    if (m_audioRate == 0) {
        const QByteArray path = dataPath();
        m_audioRate = espeak_Initialize(AUDIO_OUTPUT_RETRIEVAL, m_bufLength,
                                        path.isEmpty() ? nullptr : path.constData(), m_options);
        if (m_audioRate <= 0)
            qWarning() << "espeak_Initialize failed" << m_audioRate;
    }
    std::setlocale(LC_ALL, "C");
    m_curr_lang = language;
    m_curr_voice = voiceName;
    // The callback is process-wide; each synthesis reaches its own adapter through the user data
    // given to espeak_Synth.
    espeak_SetSynthCallback(callBack);
    if (espeak_SetVoiceByName(voiceName.toUtf8().constData()) != EE_OK)
        qWarning() << "espeak_SetVoiceByName failed" << voiceName;
    if (m_volume >= 0)
        setVolume(m_volume);
    if (m_pitch >= 0) {
        espeak_SetParameter(espeakPITCH, m_pitch, 1);
        s_pitch = -1;
    }
    return true;
}

bool espeaktts::isFinished() const
{
    return m_future.isFinished();
}

void espeaktts::connectToAudioLayer()
{
    // The voice is re-selected only when it differs from the engine's current one, for example
    // after another adapter selected its own.
    if (m_curr_lang != m_lang || m_curr_voice != m_voice)
        initTTS(m_lang, m_voice);
    m_audioRate = m_sampleRate;
    TtsAudioLayer* layer = audioLayer();
    if (layer && layer->getSampleRate() != m_audioRate) {
        // A layer with another rate is replaced, not reconfigured, and the controller's pointer is
        // set to the layer Reset returns.
        layer = TtsAudioLayer::Reset(m_audioRate);
        if (m_ppAudioLayer)
            *m_ppAudioLayer = layer;
    }
    NelvoTts::connectToAudioLayer();
}

void espeaktts::convertTextToAudio(const QString& text, const QString& fileName)
{
    // Ends whatever runs first, so that its end does not undo the new file mode.
    stop();
    NelvoTts::convertTextToAudio(text, fileName);
}

void espeaktts::say(const QString& text, int delayMs)
{
    stop();
    if (m_audioRate == 0)
        initTTS(m_lang, m_voice);
    // This runs after stop has waited for the previous task, so no callback reads the marks or
    // m_engineText while they are replaced.
    beginUtterance(text);
    m_engineText = EspeakText(text);
    m_lastMarkStart = -1;
    m_bCancel = false;
    // Raised before the task starts and lowered when synthesise returns, so readParameter can tell
    // whether any adapter's synthesis is under way.
    ++s_running;
    m_future = QtConcurrent::run([this, delayMs] {
        synthesise(delayMs);
        --s_running;
    });
}

void espeaktts::synthesise(int delayMs)
{
    const QByteArray& data = m_engineText.utf8();
    unsigned int id = 0;
    // The size includes the terminating zero that QByteArray keeps after its data. The adapter is
    // passed as the user data every callback event carries.
    const espeak_ERROR r =
        espeak_Synth(data.constData(), size_t(data.size()) + 1, 0, POS_WORD, 0, espeakCHARS_UTF8, &id, this);
    if (r != EE_OK)
        qWarning() << "espeak_Synth failed" << r;
    if (!m_bCancel)
        emit synthStarted(delayMs);
    espeak_Synchronize();

    // After cancellation this is skipped, and stop clears the file state itself.
    if (m_bOutputToFile && !m_bCancel) {
        // Conversion to a file ends here, as with the other engine.
        const QString fileName = m_audioOutFileName;
        if (!writeToMp3(QFile::encodeName(fileName).constData()))
            qWarning() << "espeaktts: could not write" << fileName;
        m_bUtteranceOpen = false;
        emit savingAudioDone(fileName);
    }
}

void espeaktts::stop()
{
    if (TtsAudioLayer* layer = audioLayer())
        layer->stop();
    // The flag is set before waiting, so any further callBack aborts instead of feeding the layer.
    m_bCancel = true;
    const bool running = !m_future.isFinished();
    if (running) {
        espeak_Cancel();
        m_future.waitForFinished();
    }
    endUtterance();
    if (running && m_bOutputToFile) {
        // An interrupted conversion writes no file; the layer plays again.
        if (TtsAudioLayer* layer = audioLayer()) {
            layer->m_bToFile = false;
            layer->clearFileData();
        }
        m_bOutputToFile = false;
    }
}

void espeaktts::onSynthStarted(int delayMs)
{
    // A stop between the emission and this queued call leaves the flag set, so an abandoned
    // utterance never starts playing.
    if (m_bCancel)
        return;
    if (TtsAudioLayer* layer = audioLayer())
        layer->startTimer(delayMs);
}

void espeaktts::onBufferReady(short* samples, unsigned int count)
{
    if (TtsAudioLayer* layer = audioLayer())
        layer->appendSample(reinterpret_cast<const char*>(samples), count * 2);
}

void espeaktts::onWordMarksAdded(const espeak_EVENT& event)
{
    const EspeakWord word = m_engineText.wordAt(event.text_position);
    // Two word events at the same text_position map to the same word, so the second one is
    // dropped.
    if (word.position < 0 || word.position <= m_lastMarkStart)
        return;
    m_lastMarkStart = word.position;
    TtsAudioLayer* layer = audioLayer();
    const qint64 rate = layer ? layer->getSampleRate() : m_sampleRate;
    VE_MARKINFO mark{};
    mark.eMrkType = kWordMark;
    mark.cntSrcPos = uint32_t(word.position);
    mark.cntSrcTextLen = uint32_t(word.length);
    // audio_position is in milliseconds; e.g. 1500 ms at 22050 Hz gives sample 33075.
    mark.cntDestPos = uint32_t(qint64(event.audio_position) * rate / 1000);
    addMark(mark);
}

int espeaktts::readParameter(espeak_PARAMETER parameter, const std::atomic<int>& set)
{
    if (set >= 0)
        return set;
    // Idle, the engine's queue empties at once; while it speaks, the value
    // in effect is the one to report.
    if (s_running == 0)
        espeak_Synchronize();
    // The 1 asks for the current value rather than the default.
    return espeak_GetParameter(parameter, 1);
}

void espeaktts::setSpeechRate(int rate)
{
    // The stored value changes only when the engine accepted it, so a rejected rate leaves the
    // previous reading.
    if (espeak_SetParameter(espeakRATE, rate, 0) == EE_OK)
        s_rate = rate;
}

int espeaktts::getSpeechRate()
{
    return readParameter(espeakRATE, s_rate);
}

void espeaktts::setVolume(int volume)
{
    if (espeak_SetParameter(espeakVOLUME, volume, 0) == EE_OK)
        s_volume = volume;
}

int espeaktts::getVolume()
{
    return readParameter(espeakVOLUME, s_volume);
}

void espeaktts::setPitch(int pitch)
{
    if (espeak_SetParameter(espeakPITCH, pitch, 0) == EE_OK)
        s_pitch = pitch;
}

int espeaktts::getPitch()
{
    return readParameter(espeakPITCH, s_pitch);
}
