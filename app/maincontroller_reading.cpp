// Reading flow and navigation: from recognised lines to speech, and moving
// through the text. Main thread.
#include "maincontroller.h"

#include "controllerdeps.h"
#include "langvoice.h"
#include "simulationtap.h"
#include "textpage.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSound>
#include <QThread>
#include <opencv2/imgcodecs.hpp>

// ---- Page access ------------------------------------------------------------

bool MainController::isPageValid() const
{
    // False before the first image (no page) and whenever isNumOk rejects m_nParagraph, for
    // example -1.
    const TextPage* p = page();
    return p && p->isNumOk(m_nParagraph);
}

// Gives nullptr under the same conditions as isPageValid. The navigation methods check isPageValid
// first and then dereference this.
Paragraph* MainController::paragraph() const
{
    TextPage* p = page();
    return p && p->isNumOk(m_nParagraph) ? &p->paragraph(m_nParagraph) : nullptr;
}

int MainController::numOfParagraphs() const
{
    const TextPage* p = page();
    // -1 when there is no page, which keeps that case apart from a page with 0 paragraphs.
    return p ? p->numParagraphs() : -1;
}

bool MainController::isSpeaking() const
{
    return m_pCurrentTts && m_pCurrentTts->isSpeaking();
}

// ---- A new page ---------------------------------------------------------------

void MainController::onImageReceived(cv::Mat image, bool bPlayShutterSound)
{
    // While a menu is open the image is dropped entirely, shutter sound included.
    if (m_bMenuOpen)
        return;
    if (bPlayShutterSound) {
        // Speech is stopped so the shutter sound is heard.
        if (m_pCurrentTts)
            m_pCurrentTts->stop();
        playSound(m_pShutterSound);
    }
    // A pending focus check takes this one image instead of reading it; the flag is cleared first
    // so only one image is diverted.
    if (m_bCheckFocusPending) {
        m_bCheckFocusPending = false;
        onCheckCameraFocusImage(image);
        return;
    }
    // Pages are stored as books on a USB key only once the book store exists;
    // until then a page is always read, never dropped in silence.
    emit clearTextPosition();
    // Beeping runs until onNewTextExtracted or readerReady stops it.
    startBeeping();
    startImage(image);
}

// The reading position is reset to the top of a new page and OCR is started. The state becomes
// eReading before any text exists, so the first onNewTextExtracted starts speech.
void MainController::startImage(const cv::Mat& image)
{
    QMutexLocker lock(&m_imageMutex);
    if (m_pCurrentTts)
        m_pCurrentTts->stop();
    m_nPosInParagraph = 0;
    m_nParagraph = 0;
    m_currentWord = TextPosition();
    m_bPauseBeforeContinue = false;
    m_bContinuousReading = true;
    m_nStretchStart = -1;
    m_nStretchLength = 0;
    ocr()->setForceSingleColumn(m_bForceSingleColumn);
    m_bForceSingleColumn = false; // one image only
    ocr()->startProcess(image);
    // eReading together with m_nStretchStart at -1 is the condition onNewTextExtracted waits for
    // to start the first stretch.
    m_nState = eReading;
}

void MainController::startFile(const QString& path)
{
    emit clearTextPosition();
    // The page is loaded as a single-channel grey image, the same path a camera image takes.
    const cv::Mat image = cv::imread(path.toStdString(), cv::IMREAD_GRAYSCALE);
    startImage(image);
}

// This runs each time OCR delivers text, and only starts speech when nothing is being read. If a
// stretch is outstanding, onSpeakingFinished continues into the new text instead.
void MainController::onNewTextExtracted()
{
    stopBeeping();
    // A stretch handed out may still be in its pre-buffer, where the output
    // reads as stopped: starting again then would say it twice.
    if (m_nState == eReading && m_pCurrentTts && m_pCurrentTts->isStoppedSpeaking() && m_nStretchStart < 0) {
        qDebug() << "onNewTextExtracted" << m_nParagraph;
        startSpeaking(0);
    }
}

// Searches from (m_nParagraph, m_nPosInParagraph) for the next non-empty stretch. Empty paragraphs
// are skipped, but only up to the one OCR is still processing. The stretch found is recorded as
// outstanding and handed to the engine. If nothing is left and OCR is still running, it simply
// returns and onNewTextExtracted starts reading later.
void MainController::startSpeaking(int delayMs)
{
    QMutexLocker lock(&m_speakingMutex);
    m_nStretchStart = -1; // whatever was said before is superseded
    m_nStretchLength = 0;
    for (;;) {
        if (!isPageValid())
            return;
        qDebug() << "startSpeaking" << "current paragraph" << m_nParagraph << "position in paragraph"
                 << m_nPosInParagraph;
        // first is the stretch's language, used to pick the engine; second is its text.
        const QPair<QString, QString> stretch = page()->getText(m_nParagraph, m_nPosInParagraph);
        if (!stretch.second.isEmpty()) {
            SetCurrentTts(stretch.first);
            // Example: a stretch at 40 with 25 characters makes onSpeakingFinished continue at 65.
            m_nStretchStart = m_nPosInParagraph;
            m_nStretchLength = stretch.second.size();
            if (m_pCurrentTts) {
                nelvo::sim::reportSpoken(nelvo::sim::SpokenKind::Stretch, stretch.second);
                engineSay(prepareTextToSpeak(stretch.second), delayMs);
            }
            return;
        }
        // The search moves on only into paragraphs OCR has reached.
        if (m_nParagraph < processingParagraphNum()) {
            m_nPosInParagraph = 0;
            ++m_nParagraph;
            continue;
        }
        break;
    }
    // If the page is not complete, the state stays eReading with no stretch, so the next
    // onNewTextExtracted resumes reading.
    if (isPageComplete()) {
        qDebug() << "Page finished";
        m_nState = eIdle;
        // When nextPage returns true, a following book page has taken over, so there is no end
        // message.
        if (m_bUsbKey && m_bReadingBookPage && nextPage())
            return;
        m_bReadingBookPage = false;
        sayTranslationTag("END_OF_TEXT");
        emit finished();
    }
}

// The engine reports word offsets relative to the stretch, which starts at m_nPosInParagraph.
// Example: a word at 5 of length 4 in a stretch at 40 gives position 45, plus the paragraph's
// offset for the page position. Offsets during a message refer to the message text, so they are
// ignored.
void MainController::setCurrentWord(int wordPosition, int wordLength)
{
    const Paragraph* p = paragraph();
    if (!p || m_nState == eMessage || m_nParagraph < 0)
        return;
    m_currentWord = TextPosition(m_nPosInParagraph + wordPosition,
                                 m_nPosInParagraph + wordPosition + p->paragraphPosition(), wordLength);
    emit wordPositionChanged(m_currentWord);
}

void MainController::setCurrentWordPosition(const TextPosition& position)
{
    m_currentWord = position;
    emit wordPositionChanged(m_currentWord);
}

void MainController::onSpeakingFinished()
{
    if (m_bUsbKey && !m_bReadingBookPage) {
        return; // the conversion of saved pages continues (books on USB storage)
    }
    // A message ended: the state saved by speakMessage is restored. If that state was reading,
    // reading goes on from the last word, or from the current position if no word was set. The 1 s
    // pause applies when navigation asked for it.
    if (m_nState == eMessage) {
        m_nState = m_nSavedState;
        if (m_nState == eReading && m_bContinuousReading) {
            m_nPosInParagraph = m_currentWord.position < 0 ? m_nPosInParagraph : m_currentWord.position;
            startSpeaking(m_bPauseBeforeContinue ? 1000 : 0);
        }
    } else if (m_nState == eReading && m_bContinuousReading) {
        // Go on right after the stretch, which was spoken to its end. The last
        // word reported may lie before that end (a tick can miss it) or in an
        // earlier stretch (a stretch without words): continuing from there
        // would repeat text, or the same stretch forever.
        m_nPosInParagraph = m_nStretchStart >= 0 ? m_nStretchStart + m_nStretchLength
                                                 : m_currentWord.position + m_currentWord.length;
        // Cleared so that, if startSpeaking finds nothing, a later onNewTextExtracted may start
        // the next stretch.
        m_nStretchStart = -1;
        m_nStretchLength = 0;
        startSpeaking(m_bPauseBeforeContinue ? 1000 : 0);
    } else if (!m_bContinuousReading) {
        m_nState = ePaused;
        if (!m_currentWord.isEmpty()) {
            m_currentWord.position += m_currentWord.length;
            const Paragraph* p = paragraph();
            m_currentWord.pagePosition = m_currentWord.position + (p ? p->paragraphPosition() : 0);
        }
    }
    // The pause before continuing is meant for one continuation only.
    m_bPauseBeforeContinue = false;
}

// ---- Pause and resume ---------------------------------------------------------

void MainController::pause()
{
    // Clearing m_nNavPos makes the next navigation start from the current word.
    m_nNavPos = -1;
    m_nState = ePaused;
    if (m_pCurrentTts && m_pCurrentTts->isSpeaking())
        m_pCurrentTts->pause();
}

void MainController::resume()
{
    m_nNavPos = -1;
    // In the eReading state resume pauses instead, just as pauseResume would.
    switch (m_nState) {
    case eIdle:
        m_nState = eReading;
        startSpeaking(0);
        break;
    case eReading:
        m_nState = ePaused;
        if (m_pCurrentTts && m_pCurrentTts->isSpeaking())
            m_pCurrentTts->pause();
        break;
    // During a message, resume waits while the engine still speaks. Once the engine is silent,
    // reading starts from the current position.
    case eMessage:
        if (!m_pCurrentTts || m_pCurrentTts->isSpeaking())
            break;
        m_nState = eReading;
        startSpeaking(0);
        break;
    case ePaused:
        m_nState = eReading;
        m_bContinuousReading = true;
        // A suspended utterance is resumed in place. Otherwise reading restarts from the last word
        // reported.
        if (m_pCurrentTts && m_pCurrentTts->isPaused()) {
            m_pCurrentTts->resume();
        } else {
            if (m_currentWord.position >= 0)
                m_nPosInParagraph = m_currentWord.position;
            startSpeaking(0);
        }
        break;
    }
}

void MainController::pauseResume()
{
    if (m_nState == eReading)
        pause();
    else
        resume();
}

// ---- Messages -------------------------------------------------------------------

void MainController::sayText(QString text, bool bAfter)
{
    // The text goes to the engine as given, without prepareTextToSpeak.
    speakMessage(text, text, bAfter, static_cast<int>(nelvo::sim::SpokenKind::Message), QString());
}

void MainController::speakUnitDirect(const QString& unit)
{
    if (!m_pCurrentTts)
        return;
    // Cleared so a continuation goes from the current word rather than from the end of an older
    // stretch.
    m_nStretchStart = -1;
    nelvo::sim::reportSpoken(nelvo::sim::SpokenKind::Unit, unit);
    engineSay(prepareTextToSpeak(unit), 0);
}

void MainController::engineSay(const QString& engineText, int delayMs)
{
    if (!m_pCurrentTts)
        return;
    if (m_pCurrentTts->isPaused())
        m_pCurrentTts->stop();
    m_pCurrentTts->say(engineText, delayMs);
}

void MainController::speakMessage(const QString& shown, const QString& text, bool bAfter, int kind,
                                  const QString& key)
{
    // Messages switch to the default engine; startSpeaking picks the stretch's engine again
    // through SetCurrentTts.
    SetDefaultTts();
    // An engine that did not come up says nothing and never finishes: the
    // message state would stick and every wait for it would hang.
    if (!m_pCurrentTts || !m_pCurrentTts->m_bInitialized) {
        qWarning() << "TTS engine is not created, can't say text:" << text;
        return;
    }
    // Nested messages keep the first saved state, so a chain of messages returns to the state from
    // before the first one.
    if (m_nState != eMessage) {
        qDebug() << "sayText" << "saving current state" << m_nState << "and speaking text:" << text;
        m_nSavedState = m_nState;
        m_nState = eMessage;
    }
    nelvo::sim::reportSpoken(static_cast<nelvo::sim::SpokenKind>(kind), shown, key);
    // A queued message leaves the outstanding stretch in place; a message that interrupts cuts it
    // off.
    if (!bAfter)
        m_nStretchStart = -1; // the stretch is cut off
    if (bAfter)
        m_pCurrentTts->sayAfter(text);
    else
        engineSay(text, 0);
}

// This pumps events on the calling thread until onSpeakingFinished leaves eMessage, sleeping 1 ms
// per round and giving up after 120 s. It logs every 1000 rounds.
void MainController::waitForSayTextFinished()
{
    // Generous for any message, but never a hang if an engine fails to finish.
    constexpr qint64 kLimitMs = 120000;
    QElapsedTimer clock;
    clock.start();
    for (long round = 1; m_nState == eMessage; ++round) {
        if (clock.elapsed() > kLimitMs) {
            qWarning() << "waitForSayTextFinished() gave up";
            return;
        }
        // The finished signal reaches the controller as an event on this thread, so without
        // pumping events the state would never change.
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
        QThread::msleep(1);
        if (round % 1000 == 0)
            qDebug() << "waitForSayTextFinished()";
    }
}

QString MainController::prepareTextToSpeak(const QString& text)
{
    // Runs of four digits or fewer are left as they are. Runs of five or more are wrapped, with
    // \\1 standing for the matched digits.
    static const QRegularExpression longNumber("(\\d{5,})");
    static const QString spell = QStringLiteral("\x1b\\tn=spell\\\\1\x1b\\tn=normal\\");
    QString out = text;
    // The engines read long numbers digit by digit inside the spell switch.
    return out.replace(longNumber, spell);
}

void MainController::readerReady()
{
    stopBeeping();
    // With a USB key present the prompt is queued after current speech and the reading state is
    // left as it is.
    if (m_bUsbKey) {
        sayTranslationTag("PLACE_DOC", true);
        return;
    }
    // Otherwise reading pauses before the prompt is spoken.
    m_nState = ePaused;
    if (m_pCurrentTts && m_pCurrentTts->isSpeaking())
        m_pCurrentTts->pause();
    sayTranslationTag("PLACE_DOC");
}

void MainController::targetNotFound()
{
    // With a USB key present this is queued after current speech; otherwise it interrupts.
    sayTranslationTag("CLEAR_SURF", m_bUsbKey);
}

// ---- Navigation -----------------------------------------------------------------

void MainController::speakEdgeForward()
{
    // END_OF_TEXT only once OCR has finished; before that, more paragraphs may still come.
    sayTranslationTag(isPageComplete() ? "END_OF_TEXT" : "WAIT_FOR_OCR_TO_COMPLETE");
}

// When the current paragraph has no more words, this moves into the next paragraph. At the last
// paragraph OCR has produced, it says the edge message instead. The word is spoken as a message,
// so if the device was reading, reading continues after it with a 1 s pause.
void MainController::nextWord()
{
    if (!isPageValid())
        return;
    TextPosition w = paragraph()->nextWordPosition(m_currentWord.position);
    if (w.isEmpty()) {
        if (m_nParagraph >= processingParagraphNum()) {
            speakEdgeForward();
            return;
        }
        ++m_nParagraph;
        w = paragraph() ? paragraph()->firstWordPosition() : TextPosition();
    }
    setCurrentWordPosition(w);
    m_nPosInParagraph = w.position;
    m_bPauseBeforeContinue = m_nState == eReading;
    if (!w.isEmpty())
    {
        const QString word = paragraph()->text().mid(w.position, w.length);
        speakMessage(word, prepareTextToSpeak(word), false, static_cast<int>(nelvo::sim::SpokenKind::Unit), QString());
    }
}

// Walks back over paragraphs without words to the last word of an earlier one. At paragraph 0 it
// resets to the first word and says TOP_OF_TEXT.
void MainController::backWord()
{
    if (!isPageValid())
        return;
    TextPosition w = paragraph()->prevWordPosition(m_currentWord.position);
    while (w.isEmpty()) {
        if (m_nParagraph <= 0) {
            emit wordPositionChanged(TextPosition());
            m_nPosInParagraph = 0;
            m_currentWord = paragraph()->firstWordPosition();
            sayTranslationTag("TOP_OF_TEXT");
            return;
        }
        --m_nParagraph;
        w = paragraph()->lastWordPosition();
    }
    setCurrentWordPosition(w);
    m_nPosInParagraph = w.position;
    m_bPauseBeforeContinue = m_nState == eReading;
    const QString word = paragraph()->text().mid(w.position, w.length);
    speakMessage(word, prepareTextToSpeak(word), false, static_cast<int>(nelvo::sim::SpokenKind::Unit), QString());
}

// While reading, the search starts one character before the current word. Otherwise a later move
// continues from the last navigated sentence, and the first move takes the sentence that holds the
// current word.
void MainController::nextSentence()
{
    if (!isPageValid())
        return;
    TextPosition s;
    if (holdForNavigation())
        s = paragraph()->nextSentencePosition(std::max(m_currentWord.position - 1, 0));
    else
        s = m_nNavPos >= 0 ? paragraph()->nextSentencePosition(m_nNavPos)
                           : paragraph()->currentSentencePosition(std::max(m_currentWord.position, 0));
    s = firstSentenceAhead(s);
    if (!s.isEmpty())
        goToUnit(s, false);
}

bool MainController::holdForNavigation()
{
    // Reading goes on from the new place when it was on.
    const bool reading = m_nState == eReading;
    // When not reading, continuous reading is switched off, so goToUnit says the unit alone.
    m_bPauseBeforeContinue = m_bContinuousReading = reading;
    if (reading)
        pause();
    return reading;
}

// It advances only into paragraphs OCR has reached. At the end it says the edge message and
// returns empty.
TextPosition MainController::firstSentenceAhead(TextPosition s)
{
    while (s.isEmpty()) {
        if (m_nParagraph >= processingParagraphNum()) {
            speakEdgeForward();
            return {};
        }
        ++m_nParagraph;
        // paragraph() is nullptr if the index is no longer accepted by the page.
        if (!paragraph())
            return {};
        s = paragraph()->firstSentencePosition();
    }
    return s;
}

void MainController::sayTopOfText()
{
    // This needs a valid current paragraph, which every caller has checked.
    m_nPosInParagraph = 0;
    m_currentWord = paragraph()->firstSentencePosition();
    sayTranslationTag("TOP_OF_TEXT");
}

// Makes unit the reading position, then goes on reading from there or says
// the unit alone (or its whole paragraph).
void MainController::goToUnit(const TextPosition& unit, bool wholeParagraph)
{
    setCurrentWordPosition(unit);
    // m_nNavPos is set so that the next move starts from this unit.
    m_nPosInParagraph = m_nNavPos = unit.position;
    if (m_bContinuousReading)
        startSpeaking(0);
    else
        speakUnitDirect(wholeParagraph ? paragraph()->text() : paragraph()->text().mid(unit.position, unit.length));
}

// While reading, the first press returns to the start of the sentence being read. Later presses
// step back from m_nNavPos. An empty result moves to the first sentence of the paragraph before.
void MainController::backSentence()
{
    if (!isPageValid())
        return;
    TextPosition s;
    // While reading, back goes to the start of the sentence being read.
    if (holdForNavigation())
        s = paragraph()->currentSentencePosition(std::max(m_currentWord.position, 0));
    else
        s = m_nNavPos >= 0 ? paragraph()->prevSentencePosition(m_nNavPos)
                           : paragraph()->currentSentencePosition(std::max(m_currentWord.position, 0));
    while (s.isEmpty()) {
        if (m_nParagraph < 1) {
            sayTopOfText();
            return;
        }
        --m_nParagraph;
        s = paragraph()->firstSentencePosition();
    }
    goToUnit(s, false);
}

void MainController::nextParagraph()
{
    if (!isPageValid())
        return;
    // A move is an advance when the device was reading or a move came before. Otherwise the
    // current paragraph's first sentence is taken.
    TextPosition p;
    // Stopped before the first move, the paragraph at hand is the next one.
    const bool advance = holdForNavigation() || m_nNavPos >= 0;
    if (!advance)
        p = paragraph()->firstSentencePosition();
    // At the last paragraph OCR has produced, p stays empty and firstSentenceAhead says the edge
    // message.
    if (advance && m_nParagraph < processingParagraphNum()) {
        ++m_nParagraph;
        p = paragraph() ? paragraph()->firstSentencePosition() : TextPosition();
    }
    p = firstSentenceAhead(p);
    if (!p.isEmpty())
        goToUnit(p, true);
}

// This always goes to an earlier paragraph, skipping those without sentences; if none is left it
// says the top of the text.
void MainController::backParagraph()
{
    if (!isPageValid())
        return;
    holdForNavigation();
    while (m_nParagraph > 0) {
        --m_nParagraph;
        const TextPosition p = paragraph()->firstSentencePosition();
        if (!p.isEmpty()) {
            goToUnit(p, true);
            return;
        }
    }
    sayTopOfText();
}

void MainController::nextSymbol()
{
    if (!isPageValid())
        return;
    if (m_nState == eReading)
        pause();
    // The first move takes the current word's first character. Later moves take the character
    // after m_nNavPos.
    TextPosition c = m_nNavPos >= 0 ? paragraph()->nextCharPosition(m_nNavPos)
                                    : paragraph()->currentWordPosition(m_currentWord.position);
    if (m_nNavPos < 0 && !c.isEmpty())
        c.length = 1; // the word's first character
    while (c.isEmpty()) {
        if (m_nParagraph >= processingParagraphNum()) {
            speakEdgeForward();
            return;
        }
        ++m_nParagraph;
        if (!paragraph())
            return;
        c = paragraph()->firstCharPosition();
    }
    setCurrentWordPosition(c);
    m_nPosInParagraph = m_nNavPos = c.position;
    m_bPauseBeforeContinue = false;
    const QString text = paragraph()->text();
    // If the position is past the text end or the character is null, the position moves but
    // nothing is said.
    if (c.position >= text.size() || text.at(c.position).isNull())
        return;
    const QString name = GetCharName(text.at(c.position));
    speakMessage(name, name, false, static_cast<int>(nelvo::sim::SpokenKind::Unit), QString());
}

void MainController::backSymbol()
{
    if (!isPageValid())
        return;
    TextPosition c;
    // On the first move, the character before the current word's start is taken.
    if (m_nNavPos < 0) {
        if (m_nState == eReading)
            pause();
        const TextPosition w = paragraph()->currentWordPosition(m_currentWord.position);
        if (!w.isEmpty())
            c = paragraph()->prevCharPosition(w.position);
    } else {
        c = paragraph()->prevCharPosition(m_nNavPos);
    }
    while (c.isEmpty()) {
        if (m_nParagraph > 0) {
            --m_nParagraph;
            c = paragraph()->lastCharPosition();
            continue;
        }
        // At the top, the navigation position goes to the first word, the reading position to the
        // first character, and TOP_OF_TEXT is said.
        const TextPosition first = paragraph()->firstWordPosition();
        if (!first.isEmpty()) {
            setCurrentWordPosition(first);
            m_nNavPos = first.position;
        }
        m_nPosInParagraph = 0;
        m_currentWord = paragraph()->firstCharPosition();
        sayTranslationTag("TOP_OF_TEXT");
        return;
    }
    setCurrentWordPosition(c);
    m_nPosInParagraph = m_nNavPos = c.position;
    m_bPauseBeforeContinue = false;
    const QString text = paragraph()->text();
    if (c.position >= text.size() || text.at(c.position).isNull())
        return;
    const QString name = GetCharName(text.at(c.position));
    speakMessage(name, name, false, static_cast<int>(nelvo::sim::SpokenKind::Unit), QString());
}

void MainController::toggleNavigationMode(bool bNext)
{
    static const char* const kModes[] = {"NAVIGATION_BY_SYMBOL",    "NAVIGATION_BY_WORD", "NAVIGATION_BY_SENTENCE",
                                         "NAVIGATION_BY_PARAGRAPH", "NAVIGATION_BY_PAGE", "NAVIGATION_BY_BOOK"};
    if (m_nState == eReading)
        pause();
    m_nNavPos = -1;
    // Without a USB key the cycle is symbol to paragraph (4 modes); with one it also covers page
    // and book. Example: mode 0 stepped back with n 4 gives (0 + 3) % 4 = 3, paragraph.
    const int n = m_bUsbKey ? 6 : 4;
    m_nNavigationMode = bNext ? (m_nNavigationMode + 1) % n : (m_nNavigationMode + n - 1) % n;
    sayTranslationTag(kModes[m_nNavigationMode]);
}

void MainController::onLeftArrow()
{
    switch (m_nNavigationMode) {
    case 0: backSymbol(); break;
    case 1: backWord(); break;
    case 2: backSentence(); break;
    case 3: backParagraph(); break;
    case 4: backPage(); break;
    case 5: backBook(); break;
    }
}

void MainController::onRightArrow()
{
    switch (m_nNavigationMode) {
    case 0: nextSymbol(); break;
    case 1: nextWord(); break;
    case 2: nextSentence(); break;
    case 3: nextParagraph(); break;
    case 4: nextPage(); break;
    case 5: nextBook(); break;
    }
}

// ---- Spelling and options ---------------------------------------------------------

QString MainController::GetCharName(QChar c) const
{
    // Whitespace is named through the spelling catalogue; other characters are named only in the
    // cases below.
    switch (c.unicode()) {
    case ' ': return spellSymbol("PUNCT_SPACE");
    case '\n': return spellSymbol("PUNCT_EOL");
    case '\t': return spellSymbol("PUNCT_TAB");
    }
    // Upper and lower case differ by the 0x20 bit in these Latin-1 letters.
    switch (c.unicode() & ~0x20) {
    // Both 0xC6 and 0xE6 land here and are spelled through the lower-case key.
    case 0xC6: return spellSymbol(QString::fromUtf8("æ"));
    case 0xD8: return spellSymbol(QString::fromUtf8("ø"));
    case 0xC5: return spellSymbol(QString::fromUtf8("å"));
    }
    // Any other character is spoken as itself.
    return QString(c);
}

void MainController::spellText(QString text)
{
    QString spoken;
    // Example: "ab" becomes the names of a and b, each followed by ", ".
    for (const QChar c : text)
        spoken += GetCharName(c) + ", ";
    speakMessage(spoken, spoken, false, static_cast<int>(nelvo::sim::SpokenKind::Unit), QString());
}

void MainController::onSpellCurrentWord()
{
    // Spelling runs only when idle or paused, so it never cuts into reading or a message.
    if (!isPageValid() || (m_nState != eIdle && m_nState != ePaused))
        return;
    const TextPosition w = paragraph()->currentWordPosition(m_currentWord.position);
    if (!w.isEmpty())
        spellText(paragraph()->text().mid(w.position, w.length));
}

void MainController::onToggleSingleColumn()
{
    playSound(m_pBeepSound);
    // The choice takes effect on the next image: startImage hands it to OCR and resets it.
    m_bForceSingleColumn = !m_bForceSingleColumn;
    sayTranslationTag(m_bForceSingleColumn ? "READ_THRU_COLUMNS" : "READ_NORMAL");
}

void MainController::onToggleGestures()
{
    // on is the state before the toggle, so GESTURES_OFF is said when gestures were on.
    const bool on = m_pHWHandler->gesturesOn();
    sayTranslationTag(on ? "GESTURES_OFF" : "GESTURES_ON");
    m_pHWHandler->setGesturesUi(!on);
}
