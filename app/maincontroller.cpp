/*
 * Coordinates the hardware handler, OCR, speech engines and sounds. At construction it loads
 * voices.xml and chooses between two set-ups. Normal operation brings up OCR, engines, sounds,
 * device signals and saved settings. When no usable voice exists, a QR set-up mode only waits for
 * a configuration code while a spoken prompt plays. Device events arrive through queued
 * connections, and background work runs on pool tasks and the m_sinkThread and m_monitorThread
 * members, which share atomic flags with the main thread. m_bQrSetupMode decides which members get
 * built, so it is checked before OCR access, before settings are written and during teardown.
 */
#include "maincontroller.h"

#include "controllerdeps.h"
#include "langvoice.h"
#include "paths.h"
#include "settingsfile.h"
#include "shell.h"
#include "simulationtap.h"
#include "textpage.h"
#include "version.h"

#include <QCoreApplication>
#include <QDebug>
#include <QSound>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent>
#include <cstdio>
#include <unistd.h>

// The default exit flushes every stdio stream itself, because _exit skips destructors, atexit
// handlers and stdio buffering.
std::function<void(int)> MainController::s_exitProcess = [](int code) {
    // Engines and device threads are still running: leave without destructors.
    std::fflush(nullptr);
    ::_exit(code);
};

namespace {

QString dataFile(const char* name)
{
    return QString::fromStdString(nelvo::path(std::string("/opt/nelvo/Distrib/Data/") + name));
}

} // namespace

OcrHandler* MainController::ocr()
{
    return OcrHandler::instance();
}

MainController::MainController()
{
    // Registering these types lets them travel through queued signal connections and invokeMethod
    // calls.
    qRegisterMetaType<TextPosition>("TextPosition");
    qRegisterMetaType<cv::Mat>("cv::Mat");
    qRegisterMetaType<ENelvoBookReadAction>("ENelvoBookReadAction");

    // The camera loop holds one pool thread for good, and the workers here and
    // the engines' synthesis tasks share the rest: on a two-core board the
    // default of one thread per core would starve speech.
    if (QThreadPool::globalInstance()->maxThreadCount() < 8)
        QThreadPool::globalInstance()->setMaxThreadCount(8);

    m_injector = std::make_unique<KbdInputInjector>();

    writeVersionToTmp();

    m_pHWHandler = new HWHandler(this);
    m_pHWHandler->init();

    // A file that parses but has no combination with voices is treated like a missing one.
    // constructNormal can therefore rely on FirstVoicedIndex returning a valid index.
    bool voicesOk = ReadLangVoiceSettings(g_vLangVoiceSettings);
    if (voicesOk && FirstVoicedIndex(g_vLangVoiceSettings) < 0) {
        // Nothing to speak with: as good as no file, the user needs the QR set-up.
        qWarning() << "voices.xml has no voice";
        voicesOk = false;
    }
    if (voicesOk)
        constructNormal();
    else
        constructQrSetup();
}

void MainController::constructNormal()
{
    // This must run before the current combination is used: it fills nOcrLangMask and vEngineIndx,
    // which ocrSetLanguage and the engine choice below read.
    FillLanguages(g_vLangVoiceSettings, LANGUAGES);
    readSettings();
    // Audio sinks are looked up by the audio routing; until then the defaults stand.
    m_pHWHandler->setLocalOutput(m_nCurrentSink == m_nBuiltInSink);
    startAudioBusyWatch();

    // The index restored by readSettings moves cyclically to the first enabled combination from
    // there. For example, a saved 2 with only combination 0 enabled among 3 gives 0.
    m_nCurrentLangIndx = FirstEnabledVoiceIndex(m_nCurrentLangIndx);
    if (m_nCurrentLangIndx < 0 || g_vLangVoiceSettings[m_nCurrentLangIndx].vVoices.empty()) {
        qWarning() << "No enabled combination with voices, using the first one that has voices";
        // The constructor has already checked that this returns a valid index, so vVoices.front()
        // below has an element.
        m_nCurrentLangIndx = FirstVoicedIndex(g_vLangVoiceSettings);
    }
    const LangVoiceComb& comb = g_vLangVoiceSettings[m_nCurrentLangIndx];
    const QString firstLang = comb.vVoices.front().sLanguage;
    ocrSetLanguage(comb.nOcrLangMask, firstLang);

    connect(ocr(), &OcrHandler::lineAdded, this, &MainController::onOcrLineAdded);
    connect(ocr(), &OcrHandler::finished, this, &MainController::onOcrFinished);
    connect(ocr(), &OcrHandler::lineAdded, this, &MainController::onNewTextExtracted);

    connect(this, &MainController::toggleAudioOutput, this, &MainController::onToggleAudioSink);
    connect(this, &MainController::spellCurrentWord, this, &MainController::onSpellCurrentWord);
    connect(this, &MainController::toggleGestures, this, &MainController::onToggleGestures);
    connect(this, &MainController::toggleVoice, this, &MainController::onToggleVoice);
    connect(this, &MainController::readHelp, this, &MainController::onReadHelp);
    connect(this, &MainController::sayBatteryStatus, this, &MainController::onSayBatteryStatus);
    connect(this, &MainController::saveMainBatterylevel, this, &MainController::onSaveMainBatterylevel);
    connect(this, &MainController::resetAllAudio, this, &MainController::onResetAllAudio);
    connect(this, &MainController::sayTranslationTagSign, this,
            qOverload<QString, bool>(&MainController::sayTranslationTag));

    connect(m_pHWHandler, &HWHandler::imageReceived, this, &MainController::onImageReceived, Qt::QueuedConnection);

    connect(this, &MainController::openBookReadMenu, this, [this] { emit nelvoBookReadAction(eOpenBookReadMenu); });
    connect(this, &MainController::goToNextBookPage, this, &MainController::nextPage);
    connect(this, &MainController::goToPrevBookPage, this, &MainController::backPage);

    m_pAudioLayer = TtsAudioLayer::instance(this, 22050);

    InitTtsEngines();
    // The first voice of the combination is its default, so its engine index picks the starting
    // engine. The audio layer is created before this so the engines have something to play into.
    m_nCurrentTtsIndx = comb.vEngineIndx.front();
    SetTTsEngine(m_nCurrentTtsIndx);

    connectDeviceSignals();

    m_translator.Init(nelvo::path("/opt/nelvo/Distrib/Data/NelvoTranslate.xml"));
    m_spellTranslator.Init(nelvo::path("/opt/nelvo/Distrib/Data/NelvoSpellSymbols.xml"));
    // Messages and spelled symbols use the language of that same first voice.
    m_translator.SetLanguage(firstLang.toStdString());
    m_spellTranslator.SetLanguage(firstLang.toStdString());

    createSounds();

    // The hardware starts only after its signals are connected and the sounds exist, so its first
    // events find receivers.
    m_pHWHandler->start();
    const std::string kp = m_pHWHandler->kpConfig();
    if (!kp.empty())
        std::snprintf(m_sKeypadSerial, sizeof m_sKeypadSerial, "%s", kp.c_str());
    startMonitorProc();
}

void MainController::constructQrSetup()
{
    // This is set first because page(), processingParagraphNum() and the destructor depend on it.
    // In this mode no OCR connection, engine, audio layer or sound is created.
    m_bQrSetupMode = true;
    connect(m_pHWHandler, &HWHandler::QrCodeFound, this, &MainController::onQrCodeFound);
    // The spoken prompt starts before the search, and QrCodeFound is the only handler signal
    // connected in this mode.
    startQrPrompt();
    m_pHWHandler->StartLookingForQrCode();
    qDebug() << "No voces.xml, lookig for QR code";
    m_pHWHandler->start();
    startMonitorProc();
}

void MainController::connectDeviceSignals()
{
    const auto q = Qt::QueuedConnection;
    HWHandler* hw = m_pHWHandler;
    connect(hw, &HWHandler::readerReady, this, &MainController::readerReady, q);
    connect(hw, &HWHandler::targetNotFound, this, &MainController::targetNotFound, q);
    connect(hw, &HWHandler::previewImgUpdate, this, &MainController::previewImgUpdate, q);
    connect(hw, &HWHandler::onBtButton, this, &MainController::onBtButton, q);
    connect(hw, &HWHandler::onButton, this, &MainController::onButton, q);
    connect(hw, &HWHandler::onBtBattery, this, &MainController::onBtBattery, q);
    connect(hw, &HWHandler::onGesture, this, &MainController::onGesture, q);
    connect(hw, &HWHandler::usbKeyInsert, this, &MainController::onUsbKeyInsert, q);
    connect(hw, &HWHandler::usbKpConnect, this, &MainController::onUsbKpConnect, q);
    connect(hw, &HWHandler::onBtKpRegistered, this, &MainController::onBtKpRegistered, q);
    connect(hw, &HWHandler::onShuttingDown, this, &MainController::onShuttingDown, q);
    connect(hw, &HWHandler::batteryLevel, this, [this](int n, int raw) { emit onBatteryLevel(n, raw); }, q);
    connect(hw, &HWHandler::displayError, this, [this](QString e) { emit onDisplayError(e); }, q);
    // The string-based connection is made only when the handler's meta-object declares beep(), so
    // a handler without that signal produces no connection warning.
    if (hw->metaObject()->indexOfSignal("beep()") >= 0)
        connect(hw, SIGNAL(beep()), this, SLOT(onDeviceBeep()));
}

void MainController::createSounds()
{
    // Each sound is a child of this object. deleteSounds deletes them earlier and nulls the
    // pointers, so later calls to playSound and isPlayingSound see null.
    m_pShutterSound = new QSound(dataFile("camera-shutter-click-01.wav"), this);
    m_pBeepSound = new QSound(dataFile("beep-08b.wav"), this);
    m_pOpenArmSound = new QSound(dataFile("open_arm.wav"), this);
    m_pCloseArmSound = new QSound(dataFile("close_arm.wav"), this);
    m_pShutdownSound = new QSound(dataFile("Shutdown.wav"), this);
    m_pSuccessSound = new QSound(dataFile("success.wav"), this);
    m_pErrorSound = new QSound(dataFile("error1.wav"), this);
}

void MainController::deleteSounds()
{
    for (QSound** s : {&m_pShutterSound, &m_pBeepSound, &m_pOpenArmSound, &m_pCloseArmSound, &m_pShutdownSound,
                       &m_pSuccessSound, &m_pErrorSound}) {
        delete *s;
        *s = nullptr;
    }
}

MainController::~MainController()
{
    // Workers first: they read flags, sounds and the engine of this object.
    stopBeeping();
    // Setting the ticks to -1 ends a pending long press without firing its action.
    stopLongPressTimer();
    m_bStopThreads = true;
    // Waiting on both futures makes sure no pool task still reads m_pBeepSound, the worker engine
    // or the long-press members once they are freed below.
    m_beepFuture.waitForFinished();
    m_longPressFuture.waitForFinished();
    if (m_sinkThread.joinable())
        m_sinkThread.join();
    if (m_monitorThread.joinable())
        m_monitorThread.join();

    // Nothing was read in QR set-up: writing would replace the user's settings by defaults.
    if (!m_bQrSetupMode)
        writeSettings();
    if (m_pHWHandler)
        m_pHWHandler->stop();
    if (!m_bQrSetupMode) {
        // The handler outlives the controller; nobody would read what it finds.
        disconnect(ocr(), nullptr, this, nullptr);
        ocr()->stopProcess();
    }
    deleteSounds();
    m_injector.reset();
    // Engines before the audio layer they play into.
    ReleaseTtsEngines();
    delete m_pAudioLayer;
    m_pAudioLayer = nullptr;
}

void MainController::playSound(QSound* sound) const
{
    if (!sound)
        return;
    // The beep worker calls this from a pool thread; in that case the play is queued to the
    // sound's own thread.
    if (QThread::currentThread() == sound->thread())
        sound->play();
    else
        QMetaObject::invokeMethod(sound, "play", Qt::QueuedConnection);
}

bool MainController::isPlayingSound() const
{
    // Only these five sounds count; the success and error sounds are not checked.
    for (QSound* s : {m_pShutterSound, m_pBeepSound, m_pOpenArmSound, m_pCloseArmSound, m_pShutdownSound}) {
        if (s && !s->isFinished())
            return true;
    }
    return false;
}

// ---- OCR and device helpers -------------------------------------------------

TextPage* MainController::page() const
{
    // In QR set-up mode there is no page to read, so null is returned without touching the OCR
    // handler.
    return m_bQrSetupMode ? nullptr : ocr()->textPage();
}

int MainController::processingParagraphNum() const
{
    return m_bQrSetupMode ? -1 : ocr()->processingParagraphNum();
}

bool MainController::isPageComplete() const
{
    const TextPage* p = page();
    return p && p->isComplete();
}

bool MainController::ocrSetLanguage(uint64_t mask, const QString& leftToRightLang)
{
    // The reading direction is set only when the OCR handler accepts the mask; otherwise false is
    // returned and the direction is left as it was.
    if (!ocr()->setLanguage(mask))
        return false;
    ocr()->setLeftToRight(leftToRightLang);
    return true;
}

bool MainController::usbKeyPresent() const
{
    return m_pHWHandler && m_pHWHandler->m_bUsbKeyPresent;
}

// ---- OCR notifications ------------------------------------------------------

void MainController::onOcrLineAdded()
{
    const TextPage* p = page();
    emit textUpdated(p ? p->text() : QString());
}

void MainController::onOcrFinished()
{
    // The waiting beeps stop on every finish, including the USB-key case that returns early.
    stopBeeping();
    if (m_bUsbKey) {
        // Pages recognised with a key inserted belong to the conversion of saved pages.
        return;
    }
    const TextPage* p = page();
    if (!p || p->text().isEmpty())
        sayTranslationTag("TEXT_NOT_FOUND");
}

// ---- Workers ----------------------------------------------------------------

void MainController::startBeeping()
{
    // A second call while the worker runs does nothing, so only one beep loop exists at a time.
    if (!m_pBeepSound || m_beepFuture.isRunning())
        return;
    m_bBeeping = true;
    m_beepFuture = QtConcurrent::run([this] {
        // The first beep comes 2 s after the start, then one per second for as long as m_bBeeping
        // holds.
        QThread::msleep(2000);
        while (m_bBeeping) {
            bool speaking = false;
            {
                std::lock_guard<std::mutex> lock(m_workerTtsMutex);
                // The worker engine pointer is read under m_workerTtsMutex, and no beep is played
                // while that engine speaks.
                speaking = m_pWorkerTts && m_pWorkerTts->isSpeaking();
            }
            if (!speaking)
                playSound(m_pBeepSound);
            QThread::msleep(1000);
        }
    });
}

void MainController::stopBeeping()
{
    m_bBeeping = false;
}

void MainController::startQrPrompt()
{
    if (m_beepFuture.isRunning())
        return;
    m_bBeeping = true;
    m_beepFuture = QtConcurrent::run([this] {
        // Sleeps in short steps so that a found code cuts the prompt at once.
        auto sleepWhileSet = [this](int ms) {
            // Each step is 50 ms, so a 4000 ms wait makes 80 checks, and a cleared flag ends it
            // within about 50 ms.
            for (int t = 0; t < ms && m_bBeeping; t += 50)
                QThread::msleep(50);
            return m_bBeeping.load();
        };
        auto play = [](const char* name) {
            nelvo::shell::run("aplay " + nelvo::shell::quote(nelvo::path(std::string("/opt/nelvo/Distrib/Data/") + name)));
        };
        // After an initial 4 s, each cycle plays English, waits 2 s, plays French, waits 2 s,
        // plays German, then waits 3 s. A cleared flag stops the loop at the next wait.
        if (!sleepWhileSet(4000))
            return;
        while (m_bBeeping) {
            play("BarcodePromptEnglish.wav");
            if (!sleepWhileSet(2000))
                break;
            play("BarcodePromptFrench.wav");
            if (!sleepWhileSet(2000))
                break;
            play("BarcodePromptGerman.wav");
            sleepWhileSet(3000);
        }
    });
}

void MainController::startLongPressTimer(void (MainController::*action)(), int ms)
{
    {
        std::lock_guard<std::mutex> lock(m_longPressMutex);
        m_longPressAction = action;
        // Timed by the clock, not by counted sleeps, which a busy device stretches.
        m_longPressDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // ms / 100 rounds down, so 50 ms gives 0 ticks. Only a negative count cancels, so even
        // that countdown fires.
        m_nLongPressTicks = ms / 100;
    }
    if (m_longPressFuture.isRunning())
        return; // the running task picks up the new countdown and action
    m_longPressFuture = QtConcurrent::run([this] {
        for (;;) {
            void (MainController::*fire)() = nullptr;
            std::chrono::milliseconds left{0};
            {
                std::lock_guard<std::mutex> lock(m_longPressMutex);
                // A negative count means stopLongPressTimer cancelled the countdown or it has
                // already fired.
                if (m_nLongPressTicks.load() < 0)
                    return;
                left = std::chrono::duration_cast<std::chrono::milliseconds>(m_longPressDeadline -
                                                                             std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    fire = m_longPressAction;
                    m_nLongPressTicks = -1;
                } else {
                    // The count becomes the remaining 100 ms steps, rounded up: 250 ms left gives
                    // 3.
                    m_nLongPressTicks = int((left.count() + 99) / 100);
                }
            }
            if (left.count() <= 0) {
                // The masks are cleared on the main thread right before the
                // action's receivers run there: a key handled in between (one
                // pressed just as the long press fired) keeps its effect.
                QMetaObject::invokeMethod(
                    this,
                    [this, fire] {
                        m_deviceButtonsMask = 0;
                        m_keypadButtonMask = 0;
                        if (fire)
                            (this->*fire)();
                    },
                    Qt::QueuedConnection);
                return;
            }
            // Sleeping at most 100 ms lets the task notice a new deadline or a cancellation within
            // one step.
            QThread::msleep(static_cast<unsigned long>(std::min<long long>(left.count(), 100)));
        }
    });
}

void MainController::stopLongPressTimer()
{
    // The worker sees this on its next step and returns. An action already queued to the main
    // thread still runs.
    m_nLongPressTicks = -1;
}

// ---- Messages ---------------------------------------------------------------

QString MainController::translateTag(const QString& tag) const
{
    return QString::fromStdString(m_translator.GetString(tag.toStdString()));
}

QString MainController::spellSymbol(const QString& key) const
{
    return QString::fromStdString(m_spellTranslator.GetString(key.toStdString()));
}

void MainController::sayTranslationTag(QString tag, bool bAfter)
{
    const QString text = translateTag(tag);
    // The same translated text fills both text arguments, and the tag is passed along with the
    // Message kind.
    speakMessage(text, text, bAfter, static_cast<int>(nelvo::sim::SpokenKind::Message), tag);
}

// ---- Settings file ----------------------------------------------------------

void MainController::readSettings()
{
    const NelvoSettings s = readSettingsFile();
    // Each setting is applied only when the file holds it, so missing entries keep the member's
    // current value.
    if (s.nCurrentLangaugeSettingIndx)
        m_nCurrentLangIndx = *s.nCurrentLangaugeSettingIndx;
    if (s.bUseCameraFlash)
        m_pHWHandler->setUseCameraFlash(*s.bUseCameraFlash);
    if (s.fExposureStep)
        m_pHWHandler->setExposureStep(*s.fExposureStep);
    if (s.nSpeechRate)
        nSpeechRate = *s.nSpeechRate;
    if (s.bKeyLock)
        m_bKeyLock = *s.bKeyLock;
}

void MainController::writeSettings() const
{
    // Every field is filled, so each write stores all five settings.
    NelvoSettings s;
    s.nCurrentLangaugeSettingIndx = m_nCurrentLangIndx;
    s.bUseCameraFlash = m_pHWHandler->getUseCameraFlash();
    s.fExposureStep = m_pHWHandler->getExposureStep();
    s.nSpeechRate = nSpeechRate;
    s.bKeyLock = m_bKeyLock;
    writeSettingsFile(s);
}

// ---- Small slots ------------------------------------------------------------

void MainController::onUsbKpConnect(bool bConnected)
{
    (void)bConnected;
    // The beep plays on both connection and disconnection.
    playSound(m_pBeepSound);
}

void MainController::onBtKpRegistered(bool bSuccess)
{
    playSound(bSuccess ? m_pSuccessSound : m_pErrorSound);
}

// ---- Audio output switch --------------------------------------------------------

void MainController::onToggleAudioSink()
{
    // A toggle that arrives while a switch is under way is ignored.
    if (m_bSwitchingSink)
        return;
    m_bSwitchingSink = true;
    // The previous thread is joined before the new one is assigned, because assigning over a
    // joinable std::thread calls std::terminate.
    if (m_sinkThread.joinable())
        m_sinkThread.join();
    m_sinkThread = std::thread(&MainController::toggleAudioSinkProc, this);
    playSound(m_pBeepSound);
}

void MainController::toggleAudioSinkProc()
{
    // The engine and its audio output belong to the main thread: ask it to
    // pause and stop rather than touching them from here.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_pCurrentTts) {
                pause();
                m_pCurrentTts->stop();
            }
        },
        Qt::QueuedConnection);
    // This emit happens on the sink thread, so the auto connection made in constructNormal queues
    // sayTranslationTag to the controller's thread.
    if (!toggleAudioSink())
        emit sayTranslationTagSign("BT_DEVICE_IS_OFF", false);
}
