// Buttons, keypad keys and gestures turned into commands. Every handler runs
// on the main thread (queued from the device loops); long-press actions are
// signals emitted by the long-press worker.
#include "controllerdeps.h"
#include "maincontroller.h"

#include <QDebug>
#include <QSound>

namespace {

// Linux input key codes sent to an open menu.
constexpr int kKeyEnter = 28;
constexpr int kKeyEscape = 1;
constexpr int kKeyUp = 103;
constexpr int kKeyDown = 108;
constexpr int kKeyLeft = 105;
constexpr int kKeyRight = 106;

// Every long press in this file uses this hold time: startLongPressTimer fires its action only if
// no release cancels it first.
constexpr int kLongPressMs = 1500;

// Device button bits of the board's state byte.
constexpr int kBtnPause = 0x01;
constexpr int kBtnBack = 0x02;
constexpr int kBtnRateUp = 0x04;
constexpr int kBtn40 = 0x40; // its release turns the camera view on
constexpr int kBtnArm = 0x20;
constexpr int kBtnRateDown = 0x10;
constexpr int kBtnNextWord = 0x80;

// Keypad: key 6 is the help key; its bit alone also marks help mode.
constexpr int kHelpKey = 6;
// This is 0x40, the same bit onBtButton sets for key 6. onReadHelp and the release branches store
// exactly this value to keep help mode on.
constexpr int kHelpMask = 1 << kHelpKey;

// Returns the tag that describes a keypad key in help mode. Keys without a case (6, and any value
// outside 1..10) give nullptr, and the caller then says nothing.
const char* keypadHelpTag(int key)
{
    switch (key) {
    case 1:
        return "BUTTON_PAUSE_RESUME";
    case 2:
        return "BUTTON_ARROW_UP";
    case 3:
        return "BUTTON_ARROW_DOWN";
    case 4:
        return "BUTTON_ARROW_LEFT";
    case 5:
        return "BUTTON_ARROW_RIGHT";
    case 7:
        return "BUTTON_VOICE";
    case 8:
        return "BUTTON_SPELL";
    case 9:
        return "BUTTON_SAVE";
    case 10:
        return "BUTTON_RECALL";
    default:
        return nullptr;
    }
}

} // namespace

// On press, each bit is added to m_deviceButtonsMask, and chords, long presses or menu keys are
// handled at once. On release, the single-button action runs only if the mask is still non-zero.
// Any handler that uses up a press sets the mask to 0, so the release that follows does nothing.
void MainController::onButton(int nButton, bool bDown)
{
    // While the output moves to another sink, presses and releases alike are dropped.
    if (m_bSwitchingSink)
        return;

    auto beep = [this] { playSound(m_pBeepSound); };
    // Clearing the mask here keeps the release of this button from also running its normal action.
    auto sendMenuKey = [this](int code) {
        m_deviceButtonsMask = 0;
        if (m_injector)
            m_injector->sendKeyEvent(code);
    };
    auto setArm = [this](bool open) {
        if (m_pHWHandler) {
            m_pHWHandler->setCameraArmPosition(open);
            m_pHWHandler->setLed(open);
        }
    };

    if (!bDown) {
        const int mask = m_deviceButtonsMask;
        qDebug() << "m_deviceButtonsMask =" << mask;
        // Any release cancels a pending long press, so a scheduled action fires only if the hold
        // lasts kLongPressMs.
        stopLongPressTimer();
        // This is compared with ==, so 0x40 opens the arm only when it is the whole event. It
        // returns before the mask is checked or cleared.
        if (nButton == kBtn40) {
            setArm(true);
            return;
        }
        // This is a bit test: an event that carries 0x20 among other bits still closes the arm.
        // The switch below matches only single-bit values.
        if (nButton & kBtnArm) {
            setArm(false);
            playSound(m_pCloseArmSound);
        }
        if (m_deviceButtonsMask == 0)
            return; // the press was used by a chord or a long press
        // The mask is cleared before acting, so releasing the other buttons of a chord finds 0 and
        // does nothing.
        m_deviceButtonsMask = 0;
        switch (nButton) {
        case kBtnPause:
            if (m_bUsbKey && !m_bReadingBookPage) {
                // Converting the saved pages comes with the books on the USB key;
                // until then there is never anything to convert.
                beep();
            } else {
                qDebug() << "Pause/Resume";
                pauseResume();
            }
            break;
        case kBtnBack:
            // With a USB key present, Back during scanned-image processing only clears that flag
            // and does not move back.
            if (m_bUsbKey && m_bProcessingScannedImages)
                m_bProcessingScannedImages = false;
            else
                backSentence();
            break;
        case kBtnRateUp:
            if (m_bKeyLock)
                beep();
            else
                speechRateUp();
            break;
        case kBtnRateDown:
            if (m_bKeyLock)
                beep();
            else
                speechRateDown();
            break;
        case kBtnNextWord:
            nextWord();
            break;
        default:
            break;
        }
        return;
    }

    if (nButton & kBtnArm) {
        playSound(m_pOpenArmSound);
        setArm(true);
    }
    // Bits pile up until a release or a consuming action clears them; the chords below are
    // recognised from the accumulated mask.
    m_deviceButtonsMask |= nButton;
    if (nButton == 0)
        return;

    const int held = m_deviceButtonsMask;
    const bool usbKey = m_bUsbKey;
    const bool onBookPage = usbKey && m_bReadingBookPage;
    // Pause wins when its bit is set. Otherwise x & -x keeps the lowest set bit: nButton 0x14
    // (rate up and rate down) gives 0x04, so a multi-bit event acts as its lowest button.
    const int button = (nButton & kBtnPause) ? kBtnPause : (nButton & -nButton);

    switch (button) {
    // With a menu open, Pause is Enter. Pause with RateUp held starts the long press for audio
    // output (next page on a book page). Pause alone starts the gestures toggle. Pause with
    // RateDown starts the voice toggle (previous page), unless keys are locked.
    case kBtnPause:
        if (m_bMenuOpen)
            sendMenuKey(kKeyEnter);
        else if (held & kBtnRateUp)
            startLongPressTimer(onBookPage ? &MainController::goToNextBookPage : &MainController::toggleAudioOutput,
                                kLongPressMs);
        else if (!(held & kBtnRateDown))
            startLongPressTimer(&MainController::toggleGestures, kLongPressMs);
        else if (m_bKeyLock)
            beep();
        else
            startLongPressTimer(onBookPage ? &MainController::goToPrevBookPage : &MainController::toggleVoice,
                                kLongPressMs);
        break;
    // Back pressed while RateUp is held acts at once, with no long press: the main menu without a
    // USB key, the book-read menu with one. Back alone held kLongPressMs reports the battery.
    case kBtnBack:
        if (m_bMenuOpen) {
            sendMenuKey(kKeyEscape);
        } else if (!usbKey && (held & kBtnRateUp)) {
            m_deviceButtonsMask = 0;
            if (m_bKeyLock)
                beep();
            else
                emit openMainMenu();
        } else if (usbKey && (held & kBtnRateUp)) {
            m_deviceButtonsMask = 0;
            emit nelvoBookReadAction(eOpenBookReadMenu);
        } else {
            startLongPressTimer(&MainController::sayBatteryStatus, kLongPressMs);
        }
        break;
    // RateUp pressed after another button repeats what the other press order does, so each chord
    // works whichever button goes down first. Pressed alone it does nothing until release.
    case kBtnRateUp:
        if (m_bMenuOpen) {
            sendMenuKey(kKeyUp);
        } else if (held & kBtnRateDown) {
            m_deviceButtonsMask = 0;
            onToggleSingleColumn();
        } else if (held & kBtnBack) {
            if (m_bKeyLock)
                beep();
            else
                startLongPressTimer(usbKey ? &MainController::openBookReadMenu : &MainController::openMainMenu,
                                    kLongPressMs);
        } else if (held & kBtnPause) {
            startLongPressTimer(onBookPage ? &MainController::goToNextBookPage : &MainController::toggleAudioOutput,
                                kLongPressMs);
        }
        break;
    // This mirrors RateUp: with RateUp held it is the single-column toggle, and with Pause held it
    // is the voice or previous-page long press.
    case kBtnRateDown:
        if (m_bMenuOpen) {
            sendMenuKey(kKeyDown);
        } else if (held & kBtnRateUp) {
            m_deviceButtonsMask = 0;
            onToggleSingleColumn();
        } else if (held & kBtnPause) {
            if (m_bKeyLock)
                beep();
            else
                startLongPressTimer(onBookPage ? &MainController::goToPrevBookPage : &MainController::toggleVoice,
                                    kLongPressMs);
        }
        break;
    default: // 0x08, 0x20, 0x40 and 0x80 act on release only
        break;
    }
}

// Keys 1..10 map to bits 1 << n in m_keypadButtonMask. Most keys act on press. On release only key
// 7 and help mode act, plus the help key's short press. Keys outside 1..10 are dropped before the
// shift.
void MainController::onBtButton(int nButton, bool bDown)
{
    if (nButton < 1 || nButton > 10 || m_bSwitchingSink)
        return;

    auto beep = [this] { playSound(m_pBeepSound); };
    auto sendMenuKey = [this](int code) {
        if (m_injector)
            m_injector->sendKeyEvent(code);
    };
    // Key 6 gives 0x40, which is kHelpMask.
    const int bit = 1 << nButton;

    if (!bDown) {
        const int mask = m_keypadButtonMask;
        qDebug() << "m_keypadButtonMask =" << mask << (mask & kHelpMask);
        stopLongPressTimer();
        if (nButton == kHelpKey) {
            // With any engine present this returns here, so the help-mode branch below runs only
            // when there is no current engine.
            if (m_pCurrentTts) {
                // A short press of the help key silences the device; it also ends help mode.
                m_pCurrentTts->stop();
                m_keypadButtonMask = 0;
                return;
            }
            if (mask & kHelpMask) {
                m_keypadButtonMask = kHelpMask;
                sayTranslationTag(QString());
                return;
            }
        } else if (mask & kHelpMask) {
            m_keypadButtonMask = kHelpMask;
            if (const char* tag = keypadHelpTag(nButton))
                sayTranslationTag(tag);
            return;
        }
        // Zero means a chord, a menu key or a help-key release already used up the press.
        if (m_keypadButtonMask == 0)
            return;
        m_keypadButtonMask = 0;
        // Key 7 is the only key that acts on release; the others acted on press.
        if (nButton == 7) {
            if (m_bKeyLock)
                beep();
            else
                onToggleVoice();
        }
        return;
    }

    // fetch_or returns the mask from before this key, so help mode is judged without this key's
    // own bit.
    const int old = m_keypadButtonMask.fetch_or(bit);
    if (old & kHelpMask)
        return; // in help mode keys act on release only
    const int held = old | bit;
    auto isHeld = [held](int key) { return (held & (1 << key)) != 0; };

    switch (nButton) {
    // Without a menu, key 1 toggles pause and resume at once. With a USB key present it only
    // beeps.
    case 1:
        if (m_bMenuOpen) {
            sendMenuKey(kKeyEnter);
        } else if (!m_bUsbKey) {
            pauseResume();
        } else {
            // Converting the saved pages comes with the books on the USB key;
            // until then there is never anything to convert.
            beep();
        }
        break;
    // Keys 2..5 with key 9 held save to slots 1..4, and with key 10 held recall them. Key 2 with 7
    // held starts the audio-output long press. Alone, key 2 steps the navigation mode back.
    case 2:
        if (m_bMenuOpen)
            sendMenuKey(kKeyUp);
        else if (isHeld(7))
            startLongPressTimer(&MainController::toggleAudioOutput, kLongPressMs);
        else if (isHeld(9))
            SaveImage(1);
        else if (isHeld(10))
            ReadImage(1);
        else
            toggleNavigationMode(false);
        break;
    case 3:
        if (m_bMenuOpen)
            sendMenuKey(kKeyDown);
        else if (isHeld(9))
            SaveImage(2);
        else if (isHeld(10))
            ReadImage(2);
        else
            toggleNavigationMode(true);
        break;
    // Keys 4 and 5 held together toggle single-column reading, whichever of them goes down second.
    case 4:
        if (m_bMenuOpen)
            sendMenuKey(kKeyLeft);
        else if (isHeld(5))
            onToggleSingleColumn();
        else if (isHeld(9))
            SaveImage(3);
        else if (isHeld(10))
            ReadImage(3);
        else
            onLeftArrow();
        break;
    case 5:
        if (m_bMenuOpen)
            sendMenuKey(kKeyRight);
        else if (isHeld(4))
            onToggleSingleColumn();
        else if (isHeld(9))
            SaveImage(4);
        else if (isHeld(10))
            ReadImage(4);
        else
            onRightArrow();
        break;
    // Holding help for kLongPressMs emits readHelp; a shorter hold is handled on release.
    case 6:
        startLongPressTimer(&MainController::readHelp, kLongPressMs);
        break;
    // Pressed alone, key 7 waits for its release, where it toggles the voice. Pressed after key 2
    // it starts the same long press as key 2 pressed after 7.
    case 7:
        if (isHeld(2))
            startLongPressTimer(&MainController::toggleAudioOutput, kLongPressMs);
        break;
    case 8:
        onSpellCurrentWord();
        break;
    default: // 9 and 10 are modifiers
        break;
    }
}

// Gesture 1 moves back a sentence and then toggles pause and resume. Gesture 2 only toggles. Other
// values, a sink switch, or a USB key present outside a book page do nothing.
void MainController::onGesture(int nGest)
{
    if (m_bSwitchingSink)
        return;
    if (m_bUsbKey && !m_bReadingBookPage)
        return;
    if (nGest == 1) {
        backSentence();
        pauseResume();
    } else if (nGest == 2) {
        pauseResume();
    }
}

// With only the help bit in the mask, the next key releases announce what the keys do (see
// onBtButton).
void MainController::onReadHelp()
{
    m_keypadButtonMask = kHelpMask;
    sayTranslationTag("BUTTON_HELP");
}

// The new lock is announced, then stored in the settings file straight away.
void MainController::setKeyLock(bool bLock)
{
    m_bKeyLock = bLock;
    sayTranslationTag(bLock ? "KEYS_LOCK_ON" : "KEYS_LOCK_OFF");
    writeSettings();
}

// A missing handler counts as a failed save.
void MainController::SaveImage(int slot)
{
    const bool saved = m_pHWHandler && m_pHWHandler->saveImage(slot);
    sayTranslationTag(saved ? "PAGE_SAVED" : "ERROR_GENERAL");
}

void MainController::ReadImage(int slot)
{
    qDebug() << "ReadImage" << slot;
    // Without a handler or a saved image in the slot there is only a beep, and no message is
    // spoken.
    if (!m_pHWHandler || !m_pHWHandler->recallSavedImage(slot)) {
        playSound(m_pBeepSound);
        return;
    }
    sayTranslationTag("PAGE_RECALL");
    // This blocks, while pumping events, until the recall message has ended, so reading the
    // recalled page does not begin over it.
    waitForSayTextFinished();
    m_pHWHandler->readRecallImage();
}
