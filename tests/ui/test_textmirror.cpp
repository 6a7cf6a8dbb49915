#include "previewimage.h"
#include "testsupport.h"
#include "textmirror.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <cstdlib>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

namespace {

// Background colour and point size of the character at offset `pos`.
QTextCharFormat formatAt(QTextBrowser& b, int pos)
{
    QTextCursor c(b.document());
    c.setPosition(pos + 1);
    return c.charFormat();
}

bool isYellow(QTextBrowser& b, int pos)
{
    const QTextCharFormat f = formatAt(b, pos);
    return f.background().style() != Qt::NoBrush && f.background().color() == QColor(Qt::yellow);
}

std::vector<int> yellowOffsets(QTextBrowser& b)
{
    std::vector<int> out;
    const int n = b.document()->characterCount() - 1;
    for (int i = 0; i < n; ++i) {
        // A block separator has no format of its own; the helper would read the next block's.
        if (b.document()->characterAt(i) == QChar::ParagraphSeparator)
            continue;
        if (isYellow(b, i))
            out.push_back(i);
    }
    return out;
}

std::vector<int> range(int from, int len)
{
    std::vector<int> r;
    for (int i = 0; i < len; ++i)
        r.push_back(from + i);
    return r;
}

struct MirrorFixture : ::testing::Test
{
    QTextBrowser browser;
    TextMirror mirror{&browser};
};

} // namespace

TEST_F(MirrorFixture, OnlyTheNewTailIsAppendedAndAnotherPageReplacesAll)
{
    struct Step { const char* text; const char* shown; };
    const Step steps[] = {
        {"Hello", "Hello"},
        {"Hello world", "Hello world"},
        {"Hello world", "Hello world"},
        {"Bye", "Bye"},
        {"", ""},
        {"Ünïcødé line\nsecond", "Ünïcødé line\nsecond"},
    };
    for (const auto& s : steps) {
        mirror.updateText(QString::fromUtf8(s.text));
        EXPECT_EQ(browser.toPlainText(), QString::fromUtf8(s.shown)) << s.text;
    }
    // Every character carries the 14-point format.
    const int n = browser.document()->characterCount() - 1;
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(formatAt(browser, i).fontPointSize(), TextMirror::kPointSize) << i;
}

TEST_F(MirrorFixture, TailIsInsertedNotRewritten)
{
    mirror.updateText("Hello");
    mirror.highlightWord(TextPosition(0, 0, 5));
    mirror.updateText("Hello world");
    // A rewrite would have lost the highlight of the first word.
    EXPECT_EQ(yellowOffsets(browser), range(0, 5));
}

TEST_F(MirrorFixture, HighlightMovesWordByWordAndRestoresTheFormat)
{
    const QString page = "The quick brown fox.\nJumps over the dog.";
    mirror.updateText(page);
    struct Word { int pos; int pagePos; int len; };
    const Word words[] = {{0, 0, 3}, {4, 4, 5}, {10, 10, 5}, {16, 16, 4}, {0, 21, 5}, {15, 36, 3}};
    for (const auto& w : words) {
        mirror.highlightWord(TextPosition(w.pos, w.pagePos, w.len));
        EXPECT_EQ(yellowOffsets(browser), range(w.pagePos, w.len)) << w.pagePos;
        EXPECT_EQ(browser.textCursor().position(), w.pagePos);
        EXPECT_FALSE(browser.textCursor().hasSelection());
        EXPECT_EQ(mirror.lastHighlight(), TextPosition(w.pos, w.pagePos, w.len));
    }
    // The text itself never changes, and the restored words keep their size.
    EXPECT_EQ(browser.toPlainText(), page);
    for (int i = 0; i < page.size(); ++i)
        EXPECT_EQ(formatAt(browser, i).fontPointSize(), TextMirror::kPointSize) << i;
}

TEST_F(MirrorFixture, ClearedPositionIsNotRestoredAndStalePositionsAreDropped)
{
    mirror.updateText("one two three");
    mirror.highlightWord(TextPosition(4, 4, 3));
    mirror.clearTextPosition();
    EXPECT_TRUE(mirror.lastHighlight().isEmpty());
    mirror.highlightWord(TextPosition(8, 8, 5));
    // "two" keeps its yellow: a cleared highlight is not given its format back.
    EXPECT_EQ(yellowOffsets(browser), (std::vector<int>{4, 5, 6, 8, 9, 10, 11, 12}));

    // A different page: the old ranges mean nothing there.
    mirror.updateText("Bye now");
    EXPECT_TRUE(yellowOffsets(browser).empty());
    const TextPosition bad[] = {{0, 100, 3}, {0, 5, 10}, {0, -1, 2}, {0, 2, -4}};
    for (const auto& p : bad) {
        mirror.highlightWord(p);
        EXPECT_TRUE(yellowOffsets(browser).empty()) << p.pagePosition << "," << p.length;
        EXPECT_TRUE(mirror.lastHighlight().isEmpty());
    }
    mirror.highlightWord(TextPosition(4, 4, 3));
    EXPECT_EQ(yellowOffsets(browser), range(4, 3));
    mirror.clear();
    EXPECT_TRUE(browser.toPlainText().isEmpty());
    EXPECT_TRUE(mirror.lastHighlight().isEmpty());
}

TEST(PreviewImage, GreyFrameBecomesUprightRgb)
{
    cv::Mat frame(4, 6, CV_8UC1, cv::Scalar(0));
    frame.at<uchar>(0, 0) = 200; // top left of the camera's view
    cv::Mat buffer;
    const QImage img = previewToImage(frame, buffer);
    ASSERT_FALSE(img.isNull());
    EXPECT_EQ(img.width(), 6);
    EXPECT_EQ(img.height(), 4);
    EXPECT_EQ(img.format(), QImage::Format_RGB888);
    // Turned by 180 degrees: the bright pixel is now bottom right, grey in all channels.
    EXPECT_EQ(img.pixelColor(5, 3), QColor(200, 200, 200));
    EXPECT_EQ(img.pixelColor(0, 0), QColor(0, 0, 0));

    // Frames that cannot be converted give a null image instead of an exception.
    const cv::Mat bad[] = {cv::Mat(), cv::Mat(3, 3, CV_8UC3, cv::Scalar(1, 2, 3)), cv::Mat(2, 2, CV_32FC2)};
    for (const auto& m : bad) {
        cv::Mat buf;
        EXPECT_TRUE(previewToImage(m, buf).isNull()) << m.type();
    }
}

TEST(CpuTemp, FirstLineOfTheToolOrEmpty)
{
    nelvo::test::TempRoot root;
    nelvo::test::FakeTools fakes({"vcgencmd"});
    fakes.setOutput("vcgencmd", "temp=48.3'C\nsecond line\n");
    EXPECT_EQ(GetCpuTemp(), "temp=48.3'C\n");
    EXPECT_EQ(fakes.commandsOf("vcgencmd"), (std::vector<std::string>{"vcgencmd measure_temp"}));

    fakes.setOutput("vcgencmd", std::string(1000, 'x'));
    EXPECT_EQ(GetCpuTemp().size(), 255);
    fakes.setOutput("vcgencmd", "");
    EXPECT_TRUE(GetCpuTemp().isEmpty());
}

// Under a real X server (Xvfb) or offscreen: the yellow lands on the spoken word's place.
TEST(Screenshot, HighlightedWordIsYellowOnScreen)
{
    QTextBrowser browser;
    browser.resize(700, 300);
    TextMirror mirror(&browser);
    const QString page = "Reading machines speak every page aloud.\nThe highlight follows the voice.";
    mirror.updateText(page);
    browser.show();
    QApplication::processEvents();
    const int pagePos = page.indexOf("every");
    mirror.highlightWord(TextPosition(pagePos, pagePos, 5));
    QApplication::processEvents();

    const QImage shot = browser.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const char* buildDir = std::getenv("NELVO_BUILD_DIR");
    const QString dir = QString(buildDir ? buildDir : ".") + "/test-artefacts";
    QDir().mkpath(dir);
    shot.save(dir + "/highlight_" + QGuiApplication::platformName() + ".png");

    QTextCursor a(browser.document());
    a.setPosition(pagePos);
    QTextCursor b(browser.document());
    b.setPosition(pagePos + 5);
    const QRect start = browser.cursorRect(a);
    const QRect end = browser.cursorRect(b);
    const QRect word(start.left(), start.top(), end.left() - start.left(), start.height());
    ASSERT_GT(word.width(), 10);

    auto yellow = [&](int x, int y) {
        const QColor c = shot.pixelColor(x, y);
        return c.red() > 200 && c.green() > 200 && c.blue() < 80;
    };
    int inside = 0, outside = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x) {
            if (!yellow(x, y))
                continue;
            if (word.adjusted(-2, -2, 2, 2).contains(x, y))
                ++inside;
            else
                ++outside;
        }
    // Most of the word's box is yellow (the glyphs cover the rest), and nothing else is.
    EXPECT_GT(inside, word.width() * word.height() / 3) << "word box " << word.x() << "," << word.y();
    EXPECT_EQ(outside, 0);
}
