// OcrHandler: the record protocol into the text page, its signals, and pages
// from saved text files.
#include "ocrhandler.h"
#include "ocrtestutil.h"
#include "testsupport.h"
#include "textpage.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QThread>

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

using namespace nelvo::test;

namespace {

// Each test gets a fresh handler whose `lineAdded` and `finished` signals are logged as strings in
// arrival order, so tests can compare whole sequences. Text files are written to paths that
// `m_root` builds.
class OcrHandlerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_handler = std::make_unique<OcrHandler>();
        // Every signal in the order it came.
        QObject::connect(m_handler.get(), &OcrHandler::lineAdded, [this] { m_events.push_back("line"); });
        QObject::connect(m_handler.get(), &OcrHandler::finished, [this] { m_events.push_back("finished"); });
    }
    // The handler is destroyed in `TearDown`, before `m_root` is released with the fixture.
    void TearDown() override { m_handler.reset(); }

    QString writeText(const QString& name, const QByteArray& bytes)
    {
        const QString path = QString::fromStdString(m_root("/home/pi/")) + name;
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }
    // Runs the event loop until finished() or the time is up.
    bool waitFinished(int ms = 120000)
    {
        // Succeeds only when the most recent event is `finished`. A `lineAdded` after it would
        // make it false again.
        return waitFor([this] { return !m_events.empty() && m_events.back() == "finished"; }, ms);
    }
    QStringList paragraphs() const
    {
        // With no page, the result is an empty list.
        QStringList out;
        if (TextPage* page = m_handler->textPage()) {
            for (int i = 0; i < page->numParagraphs(); ++i)
                out << page->paragraph(i).text();
        }
        return out;
    }

    TempRoot m_root;
    std::unique_ptr<OcrHandler> m_handler;
    std::vector<std::string> m_events;
};

} // namespace

// Defaults are idle status, English as mask 1, no page, and paragraph −1. The version must also be
// under 16 UTF-8 bytes.
TEST_F(OcrHandlerTest, StartsIdleWithEnglishAndAVersion)
{
    EXPECT_TRUE(m_handler->isIdle());
    EXPECT_FALSE(m_handler->isOcring());
    EXPECT_EQ(m_handler->getStatus(), "Idle");
    EXPECT_EQ(m_handler->languageMask(), 1u);
    EXPECT_EQ(m_handler->textPage(), nullptr);
    EXPECT_EQ(m_handler->processingParagraphNum(), -1);
    EXPECT_FALSE(m_handler->version().isEmpty());
    EXPECT_LT(m_handler->version().toUtf8().size(), 16);
    m_handler->setForceSingleColumn(true);
    EXPECT_TRUE(m_handler->getForceSingleColumn());
    m_handler->setForceSingleColumn(false);
    EXPECT_FALSE(m_handler->getForceSingleColumn());
    // Every listed code, including the empty one, is accepted.
    for (const char* lang : {"heb", "ara", "eng", "fra", ""})
        EXPECT_TRUE(m_handler->setLeftToRight(lang)) << lang;
}

TEST_F(OcrHandlerTest, LanguageMasks)
{
    // Setting the current mask again still succeeds. A combined mask such as 1|2|4 is kept as
    // given.
    EXPECT_TRUE(m_handler->setLanguage(1)) << "the same mask again";
    EXPECT_TRUE(m_handler->setLanguage(1 | 2 | 4));
    EXPECT_EQ(m_handler->languageMask(), 7u);
    EXPECT_FALSE(m_handler->setLanguage(1ull << 14)) << "no language has bit 14";
    EXPECT_EQ(m_handler->languageMask(), 7u) << "a refused mask leaves the last good one";
    EXPECT_FALSE(m_handler->setLanguage(1ull << 14)) << "asking again is refused again";
    EXPECT_TRUE(m_handler->setLanguage(1));
    EXPECT_EQ(m_handler->languageMask(), 1u);
}

// An empty image is refused, yet `finished` still arrives; the check runs only after
// `processEvents`. No page is created.
TEST_F(OcrHandlerTest, EmptyImageFinishesWithoutAPage)
{
    EXPECT_FALSE(m_handler->startProcess(cv::Mat()));
    QCoreApplication::processEvents();
    EXPECT_EQ(m_events, std::vector<std::string>{"finished"});
    EXPECT_EQ(m_handler->textPage(), nullptr);
}

// A floating-point image is refused with no signal within 50 ms. Unlike the empty-image case, an
// empty and incomplete page is left behind.
TEST_F(OcrHandlerTest, UnusableImageIsRefusedWithoutSignals)
{
    EXPECT_FALSE(m_handler->startProcess(cv::Mat(10, 10, CV_32FC1, cv::Scalar(1))));
    waitFor([] { return false; }, 50);
    EXPECT_TRUE(m_events.empty());
    ASSERT_NE(m_handler->textPage(), nullptr);
    EXPECT_EQ(m_handler->textPage()->numParagraphs(), 0);
    EXPECT_FALSE(m_handler->textPage()->isComplete());
}

// End to end from a raw mosaic: the first event is a line, `finished` comes exactly once, and the
// page holds two paragraphs. `processingParagraphNum` ends on the last index, 1, and the character
// error rate is at most 2%.
TEST_F(OcrHandlerTest, LinesComeBeforeFinishedAndFillThePage)
{
    ASSERT_TRUE(m_handler->startProcess(rawMosaic(readTestPage("en_scan_phototest.tif"))));
    EXPECT_TRUE(m_handler->isOcring());
    ASSERT_TRUE(waitFinished());
    ASSERT_GE(m_events.size(), 2u);
    EXPECT_EQ(m_events.front(), "line");
    EXPECT_EQ(std::count(m_events.begin(), m_events.end(), "finished"), 1);
    EXPECT_TRUE(m_handler->isIdle());
    TextPage* page = m_handler->textPage();
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page->isComplete());
    ASSERT_EQ(page->numParagraphs(), 2) << page->text().toStdString();
    EXPECT_EQ(m_handler->processingParagraphNum(), 1);
    EXPECT_TRUE(page->paragraph(0).text().startsWith("This is a lot of 12 point text"));
    EXPECT_TRUE(page->paragraph(1).text().startsWith("The quick brown dog"));
    EXPECT_EQ(page->paragraph(1).lang(0).first, "eng");
    EXPECT_LE(characterErrorRate(page->text().toStdString(), readTrueText("en_scan_phototest")), 0.02);
}

// The grey scan is passed directly rather than as a mosaic. With no event loop, the library goes
// idle unobserved, and the pending lines then arrive as a single `lineAdded` followed by
// `finished`.
TEST_F(OcrHandlerTest, LinesWaitingWhenIdleAreStillDelivered)
{
    ASSERT_TRUE(m_handler->startProcess(readTestPage("en_scan_phototest.tif")));
    // No event loop: the library finishes while nobody polls.
    QElapsedTimer t;
    t.start();
    while (!m_handler->isIdle() && t.elapsed() < 120000)
        QThread::msleep(5);
    ASSERT_TRUE(m_handler->isIdle());
    ASSERT_TRUE(waitFinished());
    EXPECT_EQ(m_events, (std::vector<std::string>{"line", "finished"}));
    ASSERT_NE(m_handler->textPage(), nullptr);
    EXPECT_EQ(m_handler->textPage()->numParagraphs(), 2);
}

// A long page is started, and after its first event the short page is started. The final page must
// hold only the second page's text and two paragraphs.
TEST_F(OcrHandlerTest, StartWhileReadingReplacesThePage)
{
    ASSERT_TRUE(m_handler->startProcess(readTestPage("en_print_turnscrew_p85.png")));
    ASSERT_TRUE(waitFor([this] { return !m_events.empty(); }, 120000));
    ASSERT_TRUE(m_handler->isOcring()) << "the long page should still be running";
    m_events.clear();
    ASSERT_TRUE(m_handler->startProcess(readTestPage("en_scan_phototest.tif")));
    ASSERT_TRUE(waitFinished());
    const QString text = m_handler->textPage()->text();
    EXPECT_FALSE(text.contains("speaking")) << text.toStdString();
    EXPECT_TRUE(text.contains("quick brown dog")) << text.toStdString();
    EXPECT_EQ(m_handler->textPage()->numParagraphs(), 2);
}

// Stopping mid-page returns to idle at once, drops the page, resets the paragraph to −1, and emits
// nothing in the next 300 ms.
TEST_F(OcrHandlerTest, StopDropsThePageAndSignalsNothingMore)
{
    ASSERT_TRUE(m_handler->startProcess(readTestPage("en_print_turnscrew_p85.png")));
    waitFor([this] { return !m_events.empty(); }, 120000);
    EXPECT_TRUE(m_handler->stopProcess());
    EXPECT_TRUE(m_handler->isIdle());
    EXPECT_EQ(m_handler->textPage(), nullptr);
    EXPECT_EQ(m_handler->processingParagraphNum(), -1);
    m_events.clear();
    waitFor([] { return false; }, 300);
    EXPECT_TRUE(m_events.empty());
}

// Text file rules: a tab at the start of any line but the first begins a new paragraph, and other
// lines join with a space. CR LF and blank lines are absorbed, and a trailing hyphen joins the
// word, so "conti-" plus "nued" gives "continued". Each invalid byte becomes U+FFFD, so `\xff\xfe`
// gives two of them.
TEST_F(OcrHandlerTest, SavedTextFiles)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        bool read;
        QStringList paragraphs;
    };
    const Case cases[] = {
        {"second line starts a paragraph", "\tOne first.\n\tTwo second.\n", true, {"One first.", "Two second."}},
        {"no tab: one paragraph of all lines", "alpha\nbeta\ngamma", true, {"alpha beta gamma"}},
        {"leading tab on the first line", "\tFirst\nsame paragraph\n", true, {"First same paragraph"}},
        {"CR LF line ends", "\tOne.\r\n\tTwo.\r\n", true, {"One.", "Two."}},
        {"blank lines make no empty paragraphs", "\n\n\tOne.\n\n\t\n\tTwo.\n\n", true, {"One.", "Two."}},
        {"hyphen at a line end joins the word", "\tconti-\nnued\n", true, {"continued"}},
        {"invalid UTF-8 is replaced", "\tgood \xff\xfe bad\n", true, {QString("good \uFFFD\uFFFD bad")}},
        {"UTF-8 text", "\t\xc3\xa9t\xc3\xa9 \xe2\x82\xac\n", true, {QString::fromUtf8("\xc3\xa9t\xc3\xa9 \xe2\x82\xac")}},
        {"empty file", "", false, {}},
        {"only blank lines", "\n\r\n\t\n", false, {}},
    };
    for (const Case& c : cases) {
        // Every case rewrites the same file name.
        const QString path = writeText("page.txt", c.bytes);
        EXPECT_EQ(m_handler->readTextFile(path), c.read) << c.name;
        if (!c.read) {
            // A file with no text yields no page, even though earlier cases left one.
            EXPECT_EQ(m_handler->textPage(), nullptr) << c.name;
            continue;
        }
        ASSERT_NE(m_handler->textPage(), nullptr) << c.name;
        EXPECT_EQ(paragraphs(), c.paragraphs) << c.name << ": " << paragraphs().join("|").toStdString();
        // The paragraph index ends on the last paragraph: two paragraphs give 1.
        EXPECT_EQ(m_handler->processingParagraphNum(), c.paragraphs.size() - 1) << c.name;
        EXPECT_EQ(m_handler->textPage()->paragraph(0).lang(0).first, "default") << c.name;
    }
}

// An unreadable file or one over the size limit leaves the previous page object and its text
// untouched. This differs from an empty file, which clears the page.
TEST_F(OcrHandlerTest, UnreadableOrHugeTextFileChangesNothing)
{
    ASSERT_TRUE(m_handler->readTextFile(writeText("page.txt", "\tKept.\n")));
    TextPage* before = m_handler->textPage();
    EXPECT_FALSE(m_handler->readTextFile(QString::fromStdString(m_root("/home/pi/missing.txt"))));
    EXPECT_EQ(m_handler->textPage(), before);
    // One byte over `kMaxTextFileBytes`, with a newline after every 80 letters, so the file is
    // refused by size rather than for lacking lines.
    QByteArray huge(int(OcrHandler::kMaxTextFileBytes) + 1, 'a');
    for (int i = 80; i < huge.size(); i += 81)
        huge[i] = '\n';
    EXPECT_FALSE(m_handler->readTextFile(writeText("huge.txt", huge)));
    EXPECT_EQ(m_handler->textPage(), before);
    EXPECT_EQ(paragraphs(), QStringList{"Kept."});
}

TEST_F(OcrHandlerTest, OpenTextFileAnnouncesACompletePageOnce)
{
    ASSERT_TRUE(m_handler->openTextFile(writeText("page.txt", "\tOne.\n\tTwo.\n")));
    ASSERT_NE(m_handler->textPage(), nullptr);
    EXPECT_TRUE(m_handler->textPage()->isComplete());
    ASSERT_TRUE(waitFor([this] { return !m_events.empty(); }, 5000));
    // The extra 100 ms catches any late second signal.
    waitFor([] { return false; }, 100);
    EXPECT_EQ(m_events, std::vector<std::string>{"line"}) << "a text file gives one lineAdded and no finished";
    // Again, while the previous notification may still be around.
    m_events.clear();
    ASSERT_TRUE(m_handler->openTextFile(writeText("page2.txt", "\tThree.\n")));
    ASSERT_TRUE(waitFor([this] { return !m_events.empty(); }, 5000));
    EXPECT_EQ(paragraphs(), QStringList{"Three."});
    // An empty file makes `openTextFile` fail and leaves no page.
    EXPECT_FALSE(m_handler->openTextFile(writeText("empty.txt", "")));
    EXPECT_EQ(m_handler->textPage(), nullptr);
}

// `instance` returns the same pointer on each call, and `destroyInstance` releases it at the end
// of the test.
TEST(OcrHandlerInstance, OneHandlerPerProcess)
{
    TempRoot root;
    OcrHandler* a = OcrHandler::instance();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(OcrHandler::instance(), a);
    EXPECT_TRUE(a->isIdle());
    OcrHandler::destroyInstance();
}
