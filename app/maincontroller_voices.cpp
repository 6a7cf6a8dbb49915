// Engines, voice selection, rate/volume/pitch and the QR set-up. Main thread.
#include "maincontroller.h"

#include "controllerdeps.h"
#include "langvoice.h"
#include "paths.h"
#include "shell.h"

#include <QDebug>
#include <QSound>
#include <unistd.h>

// Builds one engine for each LANGUAGES entry, in order. An unknown engine number is skipped with a
// warning, so engine indices match entry positions only while nothing is skipped. Returns false
// when any engine reports it did not initialise, but such engines are still connected and kept.
bool MainController::InitTtsEngines()
{
    bool ok = true;
    // v is a copy, so the rate correction applies only to this engine and leaves LANGUAGES
    // unchanged.
    for (LangVoice v : LANGUAGES) {
        // A rate from the file that no audio output can run at would stop the
        // device on a division by zero; the engines' own rate serves instead.
        if (v.nSampleRate < 8000 || v.nSampleRate > 48000) {
            qWarning() << "InitTtsEngines: sample rate" << v.nSampleRate << "of" << v.sName << "replaced by 22050";
            v.nSampleRate = 22050;
        }
        NelvoTts* engine = nullptr;
        if (v.nEngine == 0) {
            engine = new CerenceTTS(v.sName, v.nSampleRate, v.nVolume, v.nPitch, this, &m_pAudioLayer);
        } else if (v.nEngine == 1) {
            engine = new espeaktts(v.sLanguage, v.sName, v.nSampleRate, v.nVolume, v.nPitch, this, &m_pAudioLayer);
        } else {
            qWarning() << "Unknown tts engine";
            continue;
        }
        connect(engine, &NelvoTts::wordNotify, this, &MainController::setCurrentWord);
        connect(engine, &NelvoTts::sayFinished, this, &MainController::onSpeakingFinished);
        // Connected only when this engine's class declares savingAudioDone(QString), which is
        // looked up by name through its meta-object. Engines without it get only the other two
        // connections.
        if (engine->metaObject()->indexOfSignal("savingAudioDone(QString)") >= 0)
            connect(engine, SIGNAL(savingAudioDone(QString)), this, SLOT(onSavingAudioDone(QString)));
        if (!engine->m_bInitialized)
            ok = false;
        m_vTtsEngines.push_back(engine);
    }
    return ok;
}

// The current and worker pointers are cleared, the worker one under m_workerTtsMutex, before any
// engine is deleted. Code that reads m_pWorkerTts under that mutex therefore finds null rather
// than a deleted engine.
void MainController::ReleaseTtsEngines()
{
    if (m_pCurrentTts)
        m_pCurrentTts->disconnectFromAudioLayer();
    m_pCurrentTts = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_workerTtsMutex);
        m_pWorkerTts = nullptr;
    }
    for (NelvoTts* e : m_vTtsEngines)
        delete e;
    m_vTtsEngines.clear();
}

// An index outside m_vTtsEngines, such as -1 or size(), leaves no current engine, while
// m_nCurrentTtsIndx still records the requested value. A saved speech rate above 0 is applied
// before the engine is connected to the audio layer.
void MainController::SetTTsEngine(int index)
{
    m_nCurrentTtsIndx = index;
    if (m_pCurrentTts)
        m_pCurrentTts->disconnectFromAudioLayer();
    m_pCurrentTts = index >= 0 && static_cast<size_t>(index) < m_vTtsEngines.size() ? m_vTtsEngines[index] : nullptr;
    {
        std::lock_guard<std::mutex> lock(m_workerTtsMutex);
        m_pWorkerTts = m_pCurrentTts;
    }
    if (!m_pCurrentTts)
        return;
    if (nSpeechRate > 0)
        m_pCurrentTts->setSpeechRate(nSpeechRate);
    m_pCurrentTts->connectToAudioLayer();
}

// Switches to the first engine listed for the current language, after stopping the old one. It
// does nothing when the language index is out of range, the list is empty, or that engine is
// already current.
void MainController::SetDefaultTts()
{
    qDebug() << "SetDefaultTts\n";
    if (m_nCurrentLangIndx < 0 || static_cast<size_t>(m_nCurrentLangIndx) >= g_vLangVoiceSettings.size())
        return;
    const auto& idx = g_vLangVoiceSettings[m_nCurrentLangIndx].vEngineIndx;
    if (idx.empty())
        return;
    const int d = idx.front();
    if (m_nCurrentTtsIndx == d)
        return;
    if (m_pCurrentTts)
        m_pCurrentTts->stop();
    m_nCurrentTtsIndx = d;
    SetTTsEngine(d);
}

// Picks the first voice whose language matches, scanning only as far as both vVoices and
// vEngineIndx reach. It switches only when that voice's engine is not already current, and no
// match leaves the engine unchanged.
void MainController::SetCurrentTts(const QString& language)
{
    if (m_nCurrentLangIndx < 0 || static_cast<size_t>(m_nCurrentLangIndx) >= g_vLangVoiceSettings.size())
        return;
    const LangVoiceComb& comb = g_vLangVoiceSettings[m_nCurrentLangIndx];
    for (size_t i = 0; i < comb.vVoices.size() && i < comb.vEngineIndx.size(); ++i) {
        if (comb.vVoices[i].sLanguage == language) {
            if (comb.vEngineIndx[i] != m_nCurrentTtsIndx)
                SetTTsEngine(comb.vEngineIndx[i]);
            return;
        }
    }
}

void MainController::onToggleVoice()
{
    if (m_pCurrentTts && m_pCurrentTts->isSpeaking())
        m_pCurrentTts->pause();
    playSound(m_pBeepSound);
    const int next = NextEnabledVoiceIndex(m_nCurrentLangIndx);
    if (next < 0 || g_vLangVoiceSettings[next].vVoices.empty())
        return; // nothing enabled can speak
    const LangVoiceComb& comb = g_vLangVoiceSettings[next];
    ocr()->stopProcess();
    // The OCR language is set before anything else. If that fails, the previous language,
    // translators and engine all stay in place.
    if (!ocrSetLanguage(comb.nOcrLangMask, comb.vVoices.front().sLanguage))
        return;
    m_nCurrentLangIndx = next;
    const std::string lang = comb.vVoices.front().sLanguage.toStdString();
    m_translator.SetLanguage(lang);
    m_spellTranslator.SetLanguage(lang);
    m_nCurrentTtsIndx = comb.vEngineIndx.front();
    SetTTsEngine(m_nCurrentTtsIndx);
    announceVoice();
    writeSettings();
}

void MainController::announceVoice()
{
    const LangVoiceComb& comb = g_vLangVoiceSettings[m_nCurrentLangIndx];
    // A single voice gives "VOICE_SET_TO" and two or more give "VOICE_SET_AUTO", followed by each
    // voice name after a comma.
    QString text = translateTag(comb.vVoices.size() < 2 ? "VOICE_SET_TO" : "VOICE_SET_AUTO");
    for (const LangVoice& v : comb.vVoices)
        text += ", " + v.sName;
    sayText(text, false);
}

void MainController::toggleVoiceEnabled(int i)
{
    if (i < 0 || static_cast<size_t>(i) >= g_vLangVoiceSettings.size())
        return;
    // When isLastEnabledVoice(i) holds, the toggle is refused with a beep and nothing is marked
    // changed.
    if (isLastEnabledVoice(i)) {
        playSound(m_pBeepSound);
        return;
    }
    m_bVoiceSettingsChanged = true;
    g_vLangVoiceSettings[i].bEnabled = !g_vLangVoiceSettings[i].bEnabled;
}

void MainController::saveVoiceSettings()
{
    if (!m_bVoiceSettingsChanged)
        return;
    // The changed flag stays set when the write fails, so a later call tries again.
    if (WriteLangVoiceSettings(g_vLangVoiceSettings, voicesXmlPath()))
        m_bVoiceSettingsChanged = false;
}

void MainController::getListOfLanguges(QStringList& list) const
{
    list.clear();
    for (const LangVoiceComb& comb : g_vLangVoiceSettings) {
        QStringList voices;
        for (const LangVoice& v : comb.vVoices)
            voices << v.sName + " (" + v.sLanguage + ")";
        // Each entry reads like "A (en), B (de) - " followed by the translated enabled or disabled
        // tag.
        list << voices.join(", ") + " - " + translateTag(comb.bEnabled ? "MENU_ENABLED" : "MENU_DISABLED");
    }
}

void MainController::changeVoiceSpeed(int step)
{
    if (!m_pCurrentTts || m_bSwitchingSink)
        return;
    if (m_pCurrentTts->isSpeaking())
        m_pCurrentTts->pause();
    const int before = m_pCurrentTts->getSpeechRate();
    qDebug() << "changeVoiceSpeed" << before;
    m_pCurrentTts->setSpeechRate(before + step);
    // A step of 0 or less is announced as slower.
    sayTranslationTag(step < 1 ? "SPEECH_SPEED_DN" : "SPEECH_SPEED_UP");
    // The rate is read back from the engine rather than computed, so any limit the engine applies
    // is what gets stored. If the step changes nothing, for example at a limit, no settings write
    // happens.
    nSpeechRate = m_pCurrentTts->getSpeechRate();
    if (nSpeechRate != before)
        writeSettings();
}

void MainController::changeVoiceVolume(int step)
{
    if (!m_pCurrentTts || m_bSwitchingSink)
        return;
    if (m_pCurrentTts->isSpeaking())
        m_pCurrentTts->pause();
    const int before = m_pCurrentTts->getVolume();
    qDebug() << "changeVoiceSpeed" << before;
    // Unlike the speed, the volume is neither read back nor written to the settings file.
    m_pCurrentTts->setVolume(before + step);
    sayTranslationTag(step < 1 ? "VOLUME_DN" : "VOLUME_UP");
}

int MainController::getCurrentVoicePitch() const
{
    return m_pCurrentTts ? m_pCurrentTts->getPitch() : -1;
}

// Returns the pitch the engine reports after the step, or -1 when there is no engine. A beep marks
// a step that left the pitch unchanged.
int MainController::changeCurrentVoicePitch(int step)
{
    if (!m_pCurrentTts)
        return -1;
    const int old = m_pCurrentTts->getPitch();
    m_pCurrentTts->setPitch(old + step);
    const int now = m_pCurrentTts->getPitch();
    if (now == old)
        playSound(m_pBeepSound);
    return now;
}

void MainController::saveCurrentVoicePitch()
{
    if (!m_pCurrentTts || m_nCurrentLangIndx < 0 ||
        static_cast<size_t>(m_nCurrentLangIndx) >= g_vLangVoiceSettings.size() ||
        g_vLangVoiceSettings[m_nCurrentLangIndx].vVoices.empty())
        return;
    // The pitch is stored on the first voice of the current combination and the voices file is
    // written at once.
    g_vLangVoiceSettings[m_nCurrentLangIndx].vVoices.front().nPitch = m_pCurrentTts->getPitch();
    m_bVoiceSettingsChanged = true;
    saveVoiceSettings();
    sayTranslationTag("Pitch saved");
}

// Treats the QR text as a new voices configuration: it writes it, reads it back and fills
// LANGUAGES. It ends the process on every path after the write. The start-up sound plays only when
// some voice exists and every engine initialises; otherwise the written file is removed and the
// error sound plays.
void MainController::onQrCodeFound(const QString& sCode)
{
    qDebug() << "QRCode found!!!" << sCode;
    stopBeeping();
    nelvo::shell::run("killall aplay");
    const std::string path = voicesXmlPath();
    if (!WriteLangVoiceSettings(sCode.toStdString(), path))
        qWarning() << "Can't write the" << path.c_str() << "file";
    const std::string data = nelvo::path("/opt/nelvo/Distrib/Data/");
    if (!ReadLangVoiceSettings(g_vLangVoiceSettings)) {
        nelvo::shell::run("aplay " + nelvo::shell::quote(data + "error1.wav"));
        s_exitProcess(0);
        return;
    }
    FillLanguages(g_vLangVoiceSettings, LANGUAGES);
    m_beepFuture.waitForFinished();
    // An audio layer at 22050 Hz is created only if none exists yet, because the engines are given
    // its address.
    if (!m_pAudioLayer)
        m_pAudioLayer = TtsAudioLayer::instance(this, 22050);
    // A configuration without any voice would only bring the set-up back
    // after a success jingle: tell the user it failed instead.
    if (FirstVoicedIndex(g_vLangVoiceSettings) >= 0 && InitTtsEngines()) {
        nelvo::shell::run("aplay " + nelvo::shell::quote(data + "start_up.wav"));
    } else {
        ::unlink(path.c_str());
        nelvo::shell::run("aplay " + nelvo::shell::quote(data + "error1.wav"));
    }
    nelvo::shell::run("sync");
    s_exitProcess(0);
}
