// A real page through the whole device flow: Tesseract recognises it while
// eSpeak NG reads it aloud stretch by stretch into the sound server.
#include "controllerfixture.h"
#include "ocrhandler.h"
#include "settingsfile.h"
#include "textpage.h"

#include <QElapsedTimer>

using nelvo::sim::SpokenKind;
using nelvo::test::waitFor;

namespace {

QString pageImage()
{
    return QString::fromStdString(nelvo::test::sourceDir() + "/tests/data/ocr/en_scan_phototest.tif");
}

class ReadingTest : public ControllerTest
{
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        setenv("OMP_THREAD_LIMIT", "1", 1);
        root.writeFile("/home/pi/voices.xml", espeakVoicesXml({{true, {{"eng", "en"}}}}));
        NelvoSettings fast;
        fast.nSpeechRate = 450; // the whole page in seconds, not minutes
        ASSERT_TRUE(writeSettingsFile(fast));
        MainController& mc = make();
        QObject::connect(&mc, &MainController::wordPositionChanged, [this](TextPosition p) { words.push_back(p); });
        QObject::connect(&mc, &MainController::finished, [this] { ++finishedCount; });
    }
    TextPage* page() const { return MainController::ocr()->textPage(); }
    bool waitForKey(const char* key, int timeoutMs = 120000)
    {
        return waitFor([&] { return record.hasKey(key); }, timeoutMs);
    }
    // Reads the whole page to its end.
    void readToEnd()
    {
        controller->startFile(pageImage());
        ASSERT_TRUE(waitForKey("END_OF_TEXT"));
        ASSERT_TRUE(waitQuiet());
        ASSERT_NE(page(), nullptr);
        ASSERT_TRUE(page()->isComplete());
    }
    std::vector<QString> stretches() const
    {
        std::vector<QString> s;
        for (const auto& i : record.items)
            if (i.kind == SpokenKind::Stretch)
                s.push_back(i.text);
        return s;
    }

    std::vector<TextPosition> words;
    int finishedCount = 0;
};

} // namespace

TEST_F(ReadingTest, PageIsSpokenInReadingOrderWithWordHighlights)
{
    readToEnd();
    const TextPage& p = *page();
    ASSERT_GE(p.numParagraphs(), 2);

    // The stretches cover every paragraph, in order, without gaps or repeats.
    QString expected, spoken;
    for (int i = 0; i < p.numParagraphs(); ++i)
        expected += p.paragraph(i).text();
    for (const QString& s : stretches())
        spoken += s;
    EXPECT_EQ(spoken.toStdString(), expected.toStdString());
    EXPECT_GE(stretches().size(), static_cast<size_t>(p.numParagraphs()));
    EXPECT_TRUE(spoken.contains("This is a lot of 12 point text"));

    // Every highlight is a word of the page, moving forward through it.
    ASSERT_GE(words.size(), 20u);
    int last = -1;
    for (const TextPosition& w : words) {
        int para = -1;
        for (int i = 0; i < p.numParagraphs(); ++i)
            if (w.pagePosition >= p.paragraph(i).paragraphPosition() &&
                w.pagePosition - p.paragraph(i).paragraphPosition() == w.position)
                para = i;
        ASSERT_GE(para, 0) << w.position << " " << w.pagePosition;
        bool isWord = false;
        for (const TextPosition& t : p.paragraph(para).words())
            isWord = isWord || (t.position == w.position && t.length == w.length);
        EXPECT_TRUE(isWord) << p.paragraph(para).text().mid(w.position, w.length).toStdString();
        EXPECT_GT(w.pagePosition, last);
        last = w.pagePosition;
    }
    // The end: one message, the signal, idle.
    EXPECT_EQ(record.keys().back(), "END_OF_TEXT");
    EXPECT_EQ(finishedCount, 1);
    EXPECT_EQ(controller->state(), MainController::eIdle);
}

TEST_F(ReadingTest, PauseHoldsAndResumeGoesOn)
{
    controller->startFile(pageImage());
    ASSERT_TRUE(waitFor([&] { return words.size() >= 3; }, 60000));
    controller->pauseResume();
    EXPECT_EQ(controller->state(), MainController::ePaused);
    EXPECT_TRUE(controller->currentTts()->isPaused());
    const size_t held = words.size();
    waitFor([] { return false; }, 1000);
    EXPECT_EQ(words.size(), held);
    // A message during the pause, then resume: reading goes on from the current word.
    controller->pauseResume();
    EXPECT_EQ(controller->state(), MainController::eReading);
    ASSERT_TRUE(waitForKey("END_OF_TEXT"));
    EXPECT_GT(words.size(), held);
    EXPECT_TRUE(waitQuiet());
}

TEST_F(ReadingTest, NavigationAtTheEdgesAndByUnit)
{
    readToEnd();
    TextPage& p = *page();
    MainController& mc = *controller;

    // Past the last word of a complete page.
    while (mc.currentParagraph() < p.numParagraphs() - 1 ||
           !p.paragraph(mc.currentParagraph()).nextWordPosition(mc.currentWord().position).isEmpty()) {
        record.items.clear();
        mc.nextWord();
        ASSERT_TRUE(waitQuiet());
    }
    record.items.clear();
    mc.nextWord();
    ASSERT_EQ(record.keys().size(), 1u);
    EXPECT_EQ(record.keys()[0], "END_OF_TEXT");
    ASSERT_TRUE(waitQuiet());

    // Back by paragraph to the top.
    for (int i = 0; i < p.numParagraphs() + 1 && !record.hasKey("TOP_OF_TEXT"); ++i) {
        mc.backParagraph();
        ASSERT_TRUE(waitQuiet());
    }
    EXPECT_TRUE(record.hasKey("TOP_OF_TEXT"));
    EXPECT_EQ(mc.currentParagraph(), 0);
    EXPECT_EQ(mc.currentWord(), p.paragraph(0).firstSentencePosition());

    // Word by word from the top: each unit spoken is the page's next word.
    record.items.clear();
    words.clear();
    mc.nextWord();
    ASSERT_TRUE(waitQuiet());
    ASSERT_EQ(words.size(), 1u);
    EXPECT_EQ(words[0], p.paragraph(0).nextWordPosition(p.paragraph(0).firstSentencePosition().position));
    ASSERT_EQ(record.items.size(), 1u);
    EXPECT_EQ(record.items[0].kind, SpokenKind::Unit);
    EXPECT_EQ(record.items[0].text, p.paragraph(0).text().mid(words[0].position, words[0].length));
    EXPECT_EQ(mc.state(), MainController::eIdle); // a word is a message: the state before it returns

    // A sentence when not reading is spoken alone and leaves the reader paused after it.
    record.items.clear();
    mc.nextSentence();
    ASSERT_EQ(record.items.size(), 1u);
    EXPECT_EQ(record.items[0].kind, SpokenKind::Unit);
    EXPECT_TRUE(waitFor([&] { return mc.state() == MainController::ePaused; }, 20000));
    ASSERT_TRUE(waitQuiet());

    // Symbols: the next one after the cursor, by name.
    record.items.clear();
    mc.nextSymbol();
    mc.nextSymbol();
    ASSERT_EQ(record.items.size(), 2u);
    const Paragraph& para = p.paragraph(mc.currentParagraph());
    EXPECT_EQ(record.items[1].text, mc.GetCharName(para.text().at(mc.currentWord().position)));
    ASSERT_TRUE(waitQuiet());
}

TEST_F(ReadingTest, NavigationModesCycleAndTheColumnOptionAppliesOnce)
{
    MainController& mc = *controller;
    struct Step { bool next; int mode; const char* key; };
    const Step steps[] = {{true, 2, "NAVIGATION_BY_SENTENCE"}, {true, 3, "NAVIGATION_BY_PARAGRAPH"},
                          {true, 0, "NAVIGATION_BY_SYMBOL"}, {false, 3, "NAVIGATION_BY_PARAGRAPH"},
                          {false, 2, "NAVIGATION_BY_SENTENCE"}};
    for (const auto& s : steps) {
        mc.toggleNavigationMode(s.next);
        EXPECT_EQ(mc.navigationMode(), s.mode);
        EXPECT_EQ(record.keys().back(), s.key);
    }
    EXPECT_TRUE(waitQuiet());

    EXPECT_FALSE(mc.forceSingleColumn());
    QMetaObject::invokeMethod(&mc, "onToggleSingleColumn");
    EXPECT_TRUE(mc.forceSingleColumn());
    EXPECT_EQ(record.keys().back(), "READ_THRU_COLUMNS");
    mc.startFile(pageImage());
    EXPECT_FALSE(mc.forceSingleColumn());
    EXPECT_TRUE(MainController::ocr()->getForceSingleColumn()); // this image through columns
    mc.startFile(pageImage());
    EXPECT_FALSE(MainController::ocr()->getForceSingleColumn()); // the next one normally
    mc.pause();
}

TEST_F(ReadingTest, NextWordWhileReadingContinuesFromThatWord)
{
    MainController& mc = *controller;
    mc.startFile(pageImage());
    ASSERT_TRUE(waitFor([&] { return words.size() >= 2; }, 60000));
    record.items.clear();
    mc.nextWord();
    ASSERT_FALSE(record.items.empty());
    EXPECT_EQ(record.items[0].kind, SpokenKind::Unit);
    const TextPosition target = mc.currentWord();
    // After the word, reading goes on with a stretch that starts at it.
    ASSERT_TRUE(waitFor([&] {
        for (const auto& i : record.items)
            if (i.kind == SpokenKind::Stretch)
                return true;
        return false;
    }, 20000));
    EXPECT_EQ(mc.state(), MainController::eReading);
    for (const auto& i : record.items) {
        if (i.kind == SpokenKind::Stretch) {
            EXPECT_TRUE(i.text.startsWith(page()->paragraph(mc.currentParagraph()).text().mid(target.position, target.length)))
                << i.text.toStdString();
            break;
        }
    }
    ASSERT_TRUE(waitForKey("END_OF_TEXT"));
    EXPECT_TRUE(waitQuiet());
}

TEST_F(ReadingTest, SentenceAndParagraphMovesWhileReadingSpeakOneStretchFromThere)
{
    MainController& mc = *controller;
    mc.startFile(pageImage());
    ASSERT_TRUE(waitFor([&] { return words.size() >= 2 && page() && page()->numParagraphs() >= 2; }, 60000));
    // A move while reading says nothing of its own: one stretch starts where
    // it landed, a sentence start, and the reader then waits paused.
    auto movedTo = [&](const char* what) {
        const Paragraph& para = page()->paragraph(mc.currentParagraph());
        const TextPosition at = mc.currentWord();
        EXPECT_EQ(para.currentSentencePosition(at.position).position, at.position) << what;
        EXPECT_EQ(mc.state(), MainController::ePaused) << what;
        EXPECT_TRUE(waitQuiet()) << what;
        ASSERT_EQ(stretches().size(), 1u) << what;
        EXPECT_TRUE(stretches()[0].startsWith(para.text().mid(at.position, at.length))) << what;
        EXPECT_TRUE(record.keys().empty()) << what;
        EXPECT_EQ(mc.state(), MainController::ePaused) << what;
    };

    const int from = mc.currentParagraph();
    record.items.clear();
    mc.nextParagraph();
    EXPECT_EQ(mc.currentParagraph(), from + 1);
    EXPECT_EQ(mc.currentWord().position, page()->paragraph(from + 1).firstSentencePosition().position);
    movedTo("next paragraph");

    // Resumed, then back a sentence: the sentence being read starts again.
    mc.pauseResume();
    ASSERT_EQ(mc.state(), MainController::eReading);
    const size_t heard = words.size();
    ASSERT_TRUE(waitFor([&] { return words.size() >= heard + 2; }, 20000));
    const TextPosition reading = mc.currentWord();
    record.items.clear();
    mc.backSentence();
    EXPECT_LE(mc.currentWord().position, reading.position);
    movedTo("back a sentence");
}

TEST_F(ReadingTest, EmptyImageSaysNoText)
{
    root.writeFile("/home/pi/blank.png", "");
    controller->startFile(QString::fromStdString(root("/home/pi/blank.png")));
    ASSERT_TRUE(waitForKey("TEXT_NOT_FOUND", 20000));
    EXPECT_TRUE(waitQuiet());
}

TEST_F(ReadingTest, ForwardPastWhatIsRecognisedSaysWait)
{
    MainController& mc = *controller;
    bool lines = false;
    QObject::connect(&mc, &MainController::textUpdated, [&] { lines = true; });
    mc.startFile(QString::fromStdString(nelvo::test::sourceDir() + "/tests/data/ocr/en_print_turnscrew_p85.png"));
    ASSERT_TRUE(waitFor([&] { return lines; }, 60000));
    mc.pause();
    // No events run between the check and the presses: the page is still growing.
    ASSERT_FALSE(page()->isComplete());
    record.items.clear();
    for (int i = 0; i < 200 && record.keys().empty(); ++i)
        mc.nextParagraph();
    ASSERT_EQ(record.keys().size(), 1u);
    EXPECT_EQ(record.keys()[0], "WAIT_FOR_OCR_TO_COMPLETE");
    EXPECT_TRUE(waitQuiet());
}

TEST_F(ReadingTest, DeviceEventsAndTheImageHandler)
{
    MainController& mc = *controller;
    int clears = 0;
    QObject::connect(&mc, &MainController::clearTextPosition, [&] { ++clears; });

    // The camera sees its target: reading pauses and the prompt is spoken.
    QMetaObject::invokeMethod(&mc, "readerReady");
    EXPECT_EQ(record.keys().back(), "PLACE_DOC");
    EXPECT_TRUE(waitQuiet());
    EXPECT_EQ(mc.state(), MainController::ePaused);
    QMetaObject::invokeMethod(&mc, "targetNotFound");
    EXPECT_EQ(record.keys().back(), "CLEAR_SURF");
    EXPECT_TRUE(waitQuiet());

    // While a menu is open, camera images are ignored.
    const cv::Mat grey = cv::Mat(64, 64, CV_8UC1, cv::Scalar(255));
    mc.setMenuOpen(true);
    QMetaObject::invokeMethod(&mc, "onImageReceived", Q_ARG(cv::Mat, grey), Q_ARG(bool, true));
    EXPECT_EQ(clears, 0);
    EXPECT_EQ(mc.state(), MainController::ePaused);

    // Otherwise a blank page is recognised and reported as having no text.
    mc.setMenuOpen(false);
    record.items.clear();
    QMetaObject::invokeMethod(&mc, "onImageReceived", Q_ARG(cv::Mat, grey), Q_ARG(bool, true));
    EXPECT_EQ(clears, 1);
    EXPECT_EQ(mc.state(), MainController::eReading);
    EXPECT_TRUE(mc.beepWorkerRunning());
    ASSERT_TRUE(waitForKey("TEXT_NOT_FOUND", 60000));
    EXPECT_TRUE(waitFor([&] { return !mc.beepWorkerRunning(); }, 3000));
    EXPECT_TRUE(waitQuiet());
}
