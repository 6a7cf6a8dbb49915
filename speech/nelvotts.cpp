#include "nelvotts.h"

#include "ttsaudiolayer.h"

#include <QDebug>
#include <QMutexLocker>

namespace {
// How long an output may keep playing what it was given before it counts
// as stuck: its own buffer and the sound server's latency, generously.
constexpr qint64 kDrainMarginMs = 2500;
} // namespace

NelvoTts::NelvoTts(QObject* parent, TtsAudioLayer** layer) : QObject(parent), m_ppAudioLayer(layer)
{
    m_drainTimer.setInterval(200);
    connect(&m_drainTimer, &QTimer::timeout, this, &NelvoTts::checkDrained);
}

NelvoTts::~NelvoTts()
{
    disconnectFromAudioLayer();
}

TtsAudioLayer* NelvoTts::audioLayer() const
{
    TtsAudioLayer* layer = m_ppAudioLayer ? *m_ppAudioLayer : nullptr;
    return layer && layer == TtsAudioLayer::m_pTtsAudioLayer ? layer : nullptr;
}

void NelvoTts::sayAfter(const QString& text)
{
    QMutexLocker lock(&m_queueMutex);
    // An utterance waiting for its start or paused is under way too: replacing
    // it would lose what the controller asked to be said first.
    if (!isSpeaking() && !m_bUtteranceOpen && m_sayQueue.empty()) {
        say(text, 0);
        return;
    }
    m_sayQueue.push_back(text);
}

int NelvoTts::queuedCount() const
{
    QMutexLocker lock(&m_queueMutex);
    return int(m_sayQueue.size());
}

void NelvoTts::pause()
{
    QMutexLocker lock(&TtsAudioLayer::m_Mutex);
    if (TtsAudioLayer* layer = audioLayer())
        layer->suspend();
}

void NelvoTts::resume()
{
    if (TtsAudioLayer* layer = audioLayer())
        layer->resume();
}

bool NelvoTts::isSpeaking() const
{
    QMutexLocker lock(&TtsAudioLayer::m_Mutex);
    TtsAudioLayer* layer = audioLayer();
    return layer && layer->state() == QAudio::ActiveState;
}

bool NelvoTts::isPaused() const
{
    QMutexLocker lock(&TtsAudioLayer::m_Mutex);
    TtsAudioLayer* layer = audioLayer();
    return layer && layer->state() == QAudio::SuspendedState;
}

bool NelvoTts::isStoppedSpeaking() const
{
    QMutexLocker lock(&TtsAudioLayer::m_Mutex);
    TtsAudioLayer* layer = audioLayer();
    return layer && layer->state() == QAudio::StoppedState;
}

bool NelvoTts::writeToWave(const char* path)
{
    TtsAudioLayer* layer = audioLayer();
    const bool ok = layer && layer->writeToWave(path);
    if (layer) {
        layer->m_bToFile = false;
        layer->clearFileData();
    }
    m_bOutputToFile = false;
    return ok;
}

bool NelvoTts::writeToMp3(const char* path)
{
    TtsAudioLayer* layer = audioLayer();
    const bool ok = layer && layer->writeToMp3(path);
    if (layer) {
        layer->m_bToFile = false;
        layer->clearFileData();
    }
    m_bOutputToFile = false;
    return ok;
}

bool NelvoTts::outputToFile() const
{
    return m_bOutputToFile;
}

QString NelvoTts::getAudioOutFileName() const
{
    return m_audioOutFileName;
}

void NelvoTts::convertTextToAudio(const QString& text, const QString& fileName)
{
    if (TtsAudioLayer* layer = audioLayer()) {
        layer->m_bToFile = true;
        layer->clearFileData();
    }
    m_bOutputToFile = true;
    m_audioOutFileName = fileName;
    say(text, 0);
}

void NelvoTts::connectToAudioLayer()
{
    disconnectFromAudioLayer();
    TtsAudioLayer* layer = audioLayer();
    if (!layer)
        return;
    m_notifyConnection = connect(layer, &QAudioOutput::notify, this, &NelvoTts::onAudioNotify);
    m_stateConnection = connect(layer, &QAudioOutput::stateChanged, this, &NelvoTts::onAudioStateChanged);
}

void NelvoTts::disconnectFromAudioLayer()
{
    m_drainTimer.stop();
    disconnect(m_notifyConnection);
    disconnect(m_stateConnection);
    m_notifyConnection = {};
    m_stateConnection = {};
}

void NelvoTts::beginUtterance(const QString& text)
{
    // The previous synthesis task has ended, so nothing appends concurrently.
    m_lastMark = -1;
    {
        QMutexLocker lock(&m_marksMutex);
        m_marks.clear();
    }
    if (TtsAudioLayer* layer = audioLayer())
        layer->clear();
    m_positionMapper.setText(text);
    m_activeClock.invalidate();
    m_pauseClock.invalidate();
    m_drainSince.invalidate();
    m_pausedMs = 0;
    m_drainTimer.stop();
    m_bUtteranceOpen = true;
}

void NelvoTts::addMark(const VE_MARKINFO& mark)
{
    {
        QMutexLocker lock(&m_marksMutex);
        m_marks.append(mark);
    }
    emit wordMarksAdded();
}

int NelvoTts::markCount() const
{
    QMutexLocker lock(&m_marksMutex);
    return m_marks.size();
}

QVector<VE_MARKINFO> NelvoTts::marks() const
{
    QMutexLocker lock(&m_marksMutex);
    return m_marks;
}

void NelvoTts::checkDrained()
{
    TtsAudioLayer* layer = audioLayer();
    if (!layer || !m_bUtteranceOpen) {
        m_drainTimer.stop();
        m_drainSince.invalidate();
        return;
    }
    const QAudio::State state = layer->state();
    if (state == QAudio::IdleState) {
        // Starved while synthesis still ran, and synthesis then added nothing:
        // no further state change will come, so end the utterance here.
        if (m_future.isFinished() && layer->buffer()->bytesAvailable() == 0) {
            layer->stop();
            finishUtterance();
        }
        return;
    }
    if (state != QAudio::ActiveState) {
        m_drainSince.invalidate();
        return;
    }
    if (!m_future.isFinished() || layer->buffer()->bytesAvailable() > 0 || !m_activeClock.isValid()) {
        m_drainSince.invalidate();
        return;
    }
    // Everything has been handed to the output: give it its own buffer and
    // the server's latency, and at least the time the audio lasts.
    if (!m_drainSince.isValid())
        m_drainSince.start();
    const qint64 heardMs = m_activeClock.elapsed() - m_pausedMs;
    if (m_drainSince.elapsed() < kDrainMarginMs || heardMs < layer->processedUSecs() / 1000)
        return;
    qWarning() << "NelvoTts: audio output never went idle; ending the utterance";
    layer->stop();
    finishUtterance();
}

void NelvoTts::finishUtterance()
{
    m_drainTimer.stop();
    m_bUtteranceOpen = false;
    emit sayFinished();
    QString next;
    bool haveNext = false;
    {
        QMutexLocker lock(&m_queueMutex);
        if (!m_sayQueue.empty()) {
            next = m_sayQueue.front();
            m_sayQueue.pop_front();
            haveNext = true;
        }
    }
    if (haveNext)
        say(next, 0);
}

void NelvoTts::onAudioStateChanged(QAudio::State state)
{
    TtsAudioLayer* layer = audioLayer();
    switch (state) {
    case QAudio::ActiveState:
        if (!m_activeClock.isValid())
            m_activeClock.start();
        if (m_pauseClock.isValid()) {
            m_pausedMs += m_pauseClock.elapsed();
            m_pauseClock.invalidate();
        }
        if (m_bUtteranceOpen && !m_drainTimer.isActive())
            m_drainTimer.start();
        emit sayStarted();
        break;
    case QAudio::SuspendedState:
        m_pauseClock.start();
        break;
    case QAudio::StoppedState:
        if (layer && layer->error() != QAudio::NoError) {
            qWarning() << "NelvoTts: audio output stopped with error" << layer->error();
            // Without this the reading flow would wait in silence for ever.
            if (m_bUtteranceOpen) {
                stop();
                finishUtterance();
            }
        }
        break;
    case QAudio::IdleState:
        // Idle while synthesis still runs is only a starved output; so is an
        // underrun of the sound server while the ring still holds samples
        // (the event loop was busy): the output becomes Active again.
        if (m_future.isFinished() && !(layer && layer->buffer()->bytesAvailable() > 0)) {
            if (layer)
                layer->stop();
            finishUtterance();
        }
        break;
    default:
        break;
    }
}

void NelvoTts::onAudioNotify()
{
    TtsAudioLayer* layer = audioLayer();
    if (!layer)
        return;
    notifyPlayed(layer->processedUSecs() * qint64(layer->getSampleRate()) / 1000000);
}

void NelvoTts::notifyPlayed(qint64 played)
{
    int candidate = m_lastMark;
    VE_MARKINFO mark{};
    {
        QMutexLocker lock(&m_marksMutex);
        for (int i = m_lastMark + 1; i < m_marks.size(); ++i) {
            if (played < qint64(m_marks[i].cntDestPos))
                break;
            candidate = i;
        }
        if (candidate > m_lastMark)
            mark = m_marks[candidate];
    }
    if (candidate > m_lastMark) {
        m_lastMark = candidate;
        emit wordNotify(m_positionMapper.position(int(mark.cntSrcPos)), int(mark.cntSrcTextLen));
    }
}
