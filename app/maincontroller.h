#pragma once
// The central object of the reading program: owns the device I/O handler, the
// speech engines, the catalogues and the sounds, and holds the reading state.
// Lives on the main thread; other threads reach it by queued signals only.
#include "textposition.h"
#include "translator.h"

#include <QFuture>
#include <QObject>
#include <QTimer>
#include <QRecursiveMutex>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <thread>
#include <vector>

class HWHandler;
class OcrHandler;
class NelvoTts;
class TtsAudioLayer;
class KbdInputInjector;
class BluetoothHandler;
class Paragraph;
class TextPage;
class QSound;

enum ENelvoBookReadAction
{
    eOpenBookReadMenu = 0,
    eCloseBookReadMenu = 1,
    eCloseAllBookMenus = 2,
};
Q_DECLARE_METATYPE(ENelvoBookReadAction)


class MainController : public QObject
{
    Q_OBJECT
public:
    // Reading states of m_nState.
    enum { eIdle = 0, eReading = 1, eMessage = 2, ePaused = 3 };

    MainController();
    ~MainController() override;

    // The single OCR handler of the process, created on first use.
    static OcrHandler* ocr();

    // True when voices.xml could not be used and the device waits for a QR code.
    bool isQrSetupMode() const { return m_bQrSetupMode; }

    // Reading flow.
    void startImage(const cv::Mat& image);
    void startFile(const QString& path);
    void startSpeaking(int delayMs);
    bool isSpeaking() const;
    void waitForSayTextFinished();
    static QString prepareTextToSpeak(const QString& text);
    bool isPageValid() const;
    Paragraph* paragraph() const;
    int numOfParagraphs() const;
    void toggleNavigationMode(bool bNext);
    void onLeftArrow();
    void onRightArrow();
    QString GetCharName(QChar c) const;
    void setCurrentWordPosition(const TextPosition& position);

    // Messages.
    QString translateTag(const QString& tag) const;
    QString spellSymbol(const QString& key) const;

    // Settings file.
    void readSettings();
    void writeSettings() const;

    // Voices and engines.
    bool InitTtsEngines();
    void ReleaseTtsEngines();
    void SetTTsEngine(int index);
    void SetDefaultTts();
    void SetCurrentTts(const QString& language);
    void toggleVoiceEnabled(int i);
    void saveVoiceSettings();
    void getListOfLanguges(QStringList& list) const;
    void changeVoiceSpeed(int step);
    void changeVoiceVolume(int step);
    int getCurrentVoicePitch() const;
    int changeCurrentVoicePitch(int step);
    void saveCurrentVoicePitch();
    void startQrPrompt();
    void startBeeping();
    void stopBeeping();
    void onQrCodeFound(const QString& sCode);

    // Button dispatch helpers.
    void startLongPressTimer(void (MainController::*action)(), int ms);
    void stopLongPressTimer();
    void setKeyLock(bool bLock);
    void SaveImage(int slot);
    void ReadImage(int slot);
    void onReadHelp();
    void setMenuOpen(bool bOpen) { m_bMenuOpen = bOpen; }
    bool isMenuOpen() const { return m_bMenuOpen; }

    // Keypad address and camera focus check (service functions).
    bool write_keypad_config(const std::string& text);
    void SaySN();
    void checkCameraFocusImage();
    void onCheckCameraFocusImage(const cv::Mat& raw);
    void startAudioBusyWatch();

    // Books on the USB key.
    bool ReadingBookPage() const { return m_bReadingBookPage; }

    // Audio routing and watchdog.
    void startMonitorProc();
    bool toggleAudioSink();
    bool isSwitchingSink() const { return m_bSwitchingSink; }
    bool isPlayingSound() const;
    bool isBtDeviceConnected() const;
    void setBtHandler(BluetoothHandler* handler) { m_pBtHandler = handler; }

    void playSound(QSound* sound) const;

    // Accessors for the window, the menus and tests.
    int state() const { return m_nState; }
    int currentParagraph() const { return m_nParagraph; }
    int posInParagraph() const { return m_nPosInParagraph; }
    TextPosition currentWord() const { return m_currentWord; }
    int navigationMode() const { return m_nNavigationMode; }
    bool keyLock() const { return m_bKeyLock; }
    bool forceSingleColumn() const { return m_bForceSingleColumn; }
    int currentLangIndex() const { return m_nCurrentLangIndx; }
    int speechRate() const { return nSpeechRate; }
    NelvoTts* currentTts() const { return m_pCurrentTts; }
    int currentTtsIndex() const { return m_nCurrentTtsIndx; }
    const std::vector<NelvoTts*>& ttsEngines() const { return m_vTtsEngines; }
    HWHandler* hwHandler() const { return m_pHWHandler; }
    const Translator& translator() const { return m_translator; }
    bool beepWorkerRunning() const { return m_beepFuture.isRunning(); }

    // How the QR handler ends the process; tests replace it.
    static std::function<void(int)> s_exitProcess;

signals:
    void textUpdated(QString text);
    void finished();
    void wordPositionChanged(TextPosition position);
    void previewUpdated(cv::Mat img);
    void toggleAudioOutput();
    void spellCurrentWord();
    void toggleGestures();
    void toggleVoice();
    void readHelp();
    void openMainMenu();
    void sayBatteryStatus();
    void saveMainBatterylevel();
    void clearTextPosition();
    void onBatteryLevel(int nBatteryLevel, int nRawLevel);
    void onDisplayError(QString error);
    void resetAllAudio();
    void sayTranslationTagSign(QString tag, bool bAfter);
    void openBookReadMenu();
    void goToNextBookPage();
    void goToPrevBookPage();
    void nelvoBookReadAction(ENelvoBookReadAction action);
    void clearWindow();

public slots:
    void pauseResume();
    void pause();
    void resume();
    void backWord();
    void nextWord();
    void backSentence();
    void nextSentence();
    void nextParagraph();
    void backParagraph();
    void nextSymbol();
    void backSymbol();
    bool nextPage();
    void nextBook();
    void backPage();
    void backBook();
    void sayText(QString text, bool bAfter);
    void sayText(QString text) { sayText(text, false); }
    void sayTranslationTag(QString tag, bool bAfter);
    void sayTranslationTag(QString tag) { sayTranslationTag(tag, false); }
    void spellText(QString text);
    void speechRateUp() { changeVoiceSpeed(10); }
    void speechRateDown() { changeVoiceSpeed(-10); }
    void nextVoice() { onToggleVoice(); }
    void onToggleAudioSink();
    void onSaveMainBatterylevel() const;
    void onResetAllAudio();
    void onToggleVoice();
    void onSpellCurrentWord();
    void onHeartBeat() { m_nMissedHeartbeats = 0; }

private slots:
    void onNewTextExtracted();
    void onSpeakingFinished();
    void setCurrentWord(int wordPosition, int wordLength);
    void previewImgUpdate(cv::Mat prevImg) { emit previewUpdated(prevImg); }
    void readerReady();
    void targetNotFound();
    void onBtButton(int nButton, bool bDown);
    void onButton(int nButton, bool bDown);
    void onBtBattery(int nVal) { (void)nVal; }
    void onToggleGestures();
    void onToggleSingleColumn();
    void onGesture(int nGest);
    void onSayBatteryStatus();
    void onSavingAudioDone(QString sFileName);
    void onUsbKeyInsert(bool bInserted);
    void onUsbKpConnect(bool bConnected);
    void onBtKpRegistered(bool bSuccess);
    void onShuttingDown();
    bool moveBatteryTestFile();
    void onImageReceived(cv::Mat image, bool bPlayShutterSound);
    void onOcrFinished();
    void onOcrLineAdded();
    void onDeviceBeep() { playSound(m_pBeepSound); }

private:
    void constructNormal();
    void constructQrSetup();
    void connectDeviceSignals();
    void createSounds();
    void deleteSounds();
    // The OCR handler's page and progress (no page before the first image).
    TextPage* page() const;
    int processingParagraphNum() const;
    bool isPageComplete() const;
    bool ocrSetLanguage(uint64_t mask, const QString& leftToRightLang);
    // The device I/O handler's view of the USB key.
    bool usbKeyPresent() const;
    void speakEdgeForward();
    // Every message and unit goes through here: `shown` is the text as it came
    // from the page or the catalogue, `engineText` what the engine gets.
    void speakMessage(const QString& shown, const QString& engineText, bool bAfter, int kind, const QString& key);
    // Hands text to the engine in use, replacing what it says. A paused
    // utterance is stopped first: a new one must never start into a
    // suspended output and stay silent.
    void engineSay(const QString& engineText, int delayMs);
    // A navigated unit straight to the engine, without the message state.
    void speakUnitDirect(const QString& unit);
    void goToUnit(const TextPosition& unit, bool wholeParagraph);
    // Pauses reading for a move by sentence or paragraph; true when it was reading.
    bool holdForNavigation();
    // s, or else the first sentence of the next paragraph that has one;
    // empty at the end of what is read so far, having said so.
    TextPosition firstSentenceAhead(TextPosition s);
    void sayTopOfText();
    void selectVoiceCombination(int index);
    void announceVoice();
    // Switching thread: the output moves to the next sink.
    void toggleAudioSinkProc();

    // Reading state.
    std::atomic<int> m_nState{eIdle};
    int m_nSavedState = eIdle;
    int m_nParagraph = -1;
    int m_nPosInParagraph = 0;
    TextPosition m_currentWord;
    int m_nNavPos = -1;
    int m_nNavigationMode = 1;
    bool m_bPauseBeforeContinue = false;
    bool m_bContinuousReading = true;
    // The stretch last handed to the engine while reading, for continuing after it.
    int m_nStretchStart = -1;
    int m_nStretchLength = 0;

    HWHandler* m_pHWHandler = nullptr;
    BluetoothHandler* m_pBtHandler = nullptr;
    TtsAudioLayer* m_pAudioLayer = nullptr;
    std::vector<NelvoTts*> m_vTtsEngines;
    NelvoTts* m_pCurrentTts = nullptr;
    // The same engine, for the beeping worker's one question from its thread;
    // the lock keeps it alive while the worker asks.
    NelvoTts* m_pWorkerTts = nullptr;
    std::mutex m_workerTtsMutex;
    int m_nCurrentTtsIndx = 0;
    int m_nCurrentLangIndx = 0;
    int nSpeechRate = -1;
    bool m_bVoiceSettingsChanged = false;
    bool m_bQrSetupMode = false;

    Translator m_translator;
    Translator m_spellTranslator;
    std::unique_ptr<KbdInputInjector> m_injector;

    QSound* m_pShutterSound = nullptr;
    QSound* m_pBeepSound = nullptr;
    QSound* m_pOpenArmSound = nullptr;
    QSound* m_pCloseArmSound = nullptr;
    QSound* m_pShutdownSound = nullptr;
    QSound* m_pSuccessSound = nullptr;
    QSound* m_pErrorSound = nullptr;

    // Shared with the pool workers as single words.
    std::atomic<int> m_deviceButtonsMask{0};
    std::atomic<int> m_keypadButtonMask{0};
    std::atomic<int> m_nLongPressTicks{-1};
    // Written by the main thread, read by the long-press worker when it fires.
    mutable std::mutex m_longPressMutex;
    void (MainController::*m_longPressAction)() = nullptr;
    std::chrono::steady_clock::time_point m_longPressDeadline;
    QFuture<void> m_beepFuture;
    std::atomic<bool> m_bBeeping{false};
    QFuture<void> m_longPressFuture;

    bool m_bKeyLock = false;
    bool m_bMenuOpen = false;
    bool m_bForceSingleColumn = false;
    bool m_bCheckFocusPending = false;
    // Read by the Bluetooth keypad loop, which may only connect while nothing plays.
    std::atomic<bool> m_bAudioBusy{false};
    QTimer* m_pAudioBusyTimer = nullptr;

    // Books on the USB key.
    std::atomic<bool> m_bUsbKey{false};
    bool m_bReadingBookPage = false;
    bool m_bProcessingScannedImages = false;
    std::string m_sSaveBookPath;
    std::deque<std::string> m_scannedImgQueue;
    int m_nFilesToConvert = 0;
    std::string m_sCurrentScannedImg;
    QString m_sCurrentBook;
    QString m_sCurrentPage;

    // Audio routing and watchdog.
    int m_nBuiltInSink = 0;
    int m_nCurrentSink = 0;
    std::atomic<bool> m_bSwitchingSink{false};
    std::thread m_sinkThread;
    std::thread m_monitorThread;
    std::atomic<int> m_nMissedHeartbeats{0};
    std::atomic<bool> m_bStopThreads{false};

    // Battery and stress tests.
    std::atomic<bool> m_bBatteryTest{false};
    std::atomic<bool> m_bStressTest{false};

    char m_sKeypadSerial[64] = {0};

    QRecursiveMutex m_speakingMutex;
    QRecursiveMutex m_imageMutex;
};
