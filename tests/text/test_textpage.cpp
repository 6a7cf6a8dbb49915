/*
 * Tests TextPage: how paragraphs open and complete, how getText picks the stretch to speak from a
 * paragraph offset, and how the page text is laid out. Most of all, it checks that every unit's
 * page position points at the same characters in the page text, on fixed cases, on the
 * ground-truth pages under tests/data/ocr, and on random pages.
 */
#include "testsupport.h"
#include "textpage.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <gtest/gtest.h>

namespace {

// Builds a page from text the way recognition delivers it: one line at a
// time, a new paragraph at every blank line.
TextPage pageFromText(const QString& text, const QString& lang = "eng")
{
    TextPage page;
    bool needParagraph = true;
    for (const QString& line : text.split('\n')) {
        // Blank lines only set the flag, so a run of blank lines opens a single paragraph, and the
        // first text line always opens one because the flag starts true.
        if (line.trimmed().isEmpty()) {
            needParagraph = true;
            continue;
        }
        if (needParagraph)
            page.addParagraph();
        needParagraph = false;
        page.addParagraphLine(line, lang);
    }
    // Completing the page also completes the last paragraph, as happens at the end of recognition.
    page.setCompleted();
    return page;
}

void expectUnitsLandInPageText(const TextPage& page, const std::string& what)
{
    const QString composed = page.text();
    for (int i = 0; i < page.numParagraphs(); ++i) {
        const Paragraph& p = page.paragraph(i);
        const QString text = p.text();
        for (const auto* table : {&p.chars(), &p.words(), &p.sentences()}) {
            for (const TextPosition& u : *table) {
                // Each unit's text cut out of the paragraph must equal the same length cut out of
                // the composed page text at its page position.
                ASSERT_EQ(composed.mid(u.pagePosition, u.length), text.mid(u.position, u.length))
                    << what << " paragraph " << i << " at " << u.position;
            }
        }
    }
}

} // namespace

TEST(TextPage, GetTextStretches)
{
    struct Case {
        const char* name;
        QStringList lines;
        QStringList langs;
        bool complete;
        int offset;
        QString lang;
        QString stretch;
    };
    // "0123456789" + ...: language changes at offset 10 in the cases below.
    const Case cases[] = {
        {"incomplete: whole sentences only", {"One. Two"}, {"eng"}, false, 0, "eng", "One."},
        {"complete: everything", {"One. Two"}, {"eng"}, true, 0, "eng", "One. Two"},
        {"incomplete without terminator", {"One Two"}, {"eng"}, false, 0, "eng", "One Two"},
        {"from an offset", {"One. Two. Three"}, {"eng"}, false, 4, "eng", " Two."},
        {"stops at language change", {"Aaaa bbbb", "cc dd ee. ff."}, {"eng", "fra"}, true, 0, "eng", "Aaaa bbbb "},
        {"terminator before the change", {"Aa. bbbb c", "cc dd ee ff"}, {"eng", "fra"}, true, 0, "eng", "Aa."},
        {"no terminator after the change", {"Aaaa bbbb", "cc dd ee ff"}, {"eng", "fra"}, true, 0, "eng",
         "Aaaa bbbb cc dd ee ff"},
        {"inside the later run", {"Aaaa bbbb", "cc dd. ee"}, {"eng", "fra"}, true, 12, "fra", " dd. ee"},
        {"past the paragraph", {"x"}, {"eng"}, true, 5, "eng", ""},
    };
    // "Aaaa bbbb" plus the joining space is 10 characters, so the English stretch ends there. From
    // offset 4 of an incomplete page, " Two." runs up to the next terminator. Offset 5 past "x"
    // gives an empty stretch that is still in English.
    for (const auto& c : cases) {
        TextPage page;
        page.addParagraph();
        for (int i = 0; i < c.lines.size(); ++i)
            page.addParagraphLine(c.lines[i], c.langs[i]);
        if (c.complete)
            page.setCompleted();
        // The pair is the language at the offset and the stretch of text to speak from there.
        const auto got = page.getText(0, c.offset);
        EXPECT_EQ(got.first, c.lang) << c.name;
        EXPECT_EQ(got.second, c.stretch) << c.name;
    }
    TextPage page;
    // An empty page, or a negative paragraph index, gives an empty pair.
    EXPECT_EQ(page.getText(0, 0), (QPair<QString, QString>()));
    EXPECT_EQ(page.getText(-1, 0), (QPair<QString, QString>()));
}

TEST(TextPage, ParagraphsCompleteAndLinesWithoutParagraphAreDropped)
{
    TextPage page;
    // A line added before any paragraph is dropped, not kept for later.
    page.addParagraphLine("lost", "eng");
    EXPECT_EQ(page.numParagraphs(), 0);
    page.addParagraph();
    page.addParagraphLine("First.", "eng");
    EXPECT_FALSE(page.paragraph(0).isComplete());
    page.addParagraph();
    // Opening a new paragraph marks the previous one complete.
    EXPECT_TRUE(page.paragraph(0).isComplete());
    EXPECT_FALSE(page.paragraph(1).isComplete());
    EXPECT_EQ(page.paragraph(1).id(), 1);
    page.setCompleted();
    EXPECT_TRUE(page.isComplete());
    EXPECT_TRUE(page.paragraph(1).isComplete());
    // Only indices of existing paragraphs pass: with two paragraphs, 1 is valid, while 2 and -1
    // are not.
    EXPECT_TRUE(page.isNumOk(1));
    EXPECT_FALSE(page.isNumOk(2));
    EXPECT_FALSE(page.isNumOk(-1));
}

TEST(TextPage, PageTextLayoutSkipsEmptyParagraphs)
{
    TextPage page;
    page.addParagraph();
    page.addParagraphLine("One.", "eng");
    page.addParagraph();
    page.addParagraphLine("   ", "eng"); // empty paragraph
    page.addParagraph();
    page.addParagraph(); // never gets a line
    page.addParagraph();
    page.addParagraphLine("Two", "eng");
    page.addParagraphLine("three.", "eng");
    // Each paragraph with text gets a leading tab, paragraphs are separated by newlines, and blank
    // or empty paragraphs add nothing.
    EXPECT_EQ(page.text(), "\tOne.\n\tTwo three.");
    expectUnitsLandInPageText(page, "small");
    // "\tOne.\n\t" is 7 characters, so the first word of paragraph 4 is at page position 7.
    EXPECT_EQ(page.paragraph(4).firstWordPosition().pagePosition, 7);
}

// Every unit's page position must show exactly that unit in the page text:
// this is what the window highlights while the word is spoken.
TEST(TextPage, UnitsLandOnTheirTextInRealPages)
{
    const QDir dir(QString::fromStdString(nelvo::test::sourceDir() + "/tests/data/ocr"));
    const QStringList files = dir.entryList({"*.gt.txt"});
    // Requiring at least five files stops an empty folder from letting the test pass without
    // checking anything.
    ASSERT_GE(files.size(), 5);
    for (const QString& f : files) {
        QFile file(dir.filePath(f));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const TextPage page = pageFromText(QString::fromUtf8(file.readAll()));
        ASSERT_GT(page.numParagraphs(), 0) << f.toStdString();
        expectUnitsLandInPageText(page, f.toStdString());
    }
}

TEST(TextPage, RandomPagesKeepPositionsInside)
{
    QRandomGenerator rng(99);
    const QString pieces[] = {"word", " ", "", "-", ".", "?", "\t", QString::fromUtf8("\xC3\xA9"), QString(QChar(0)),
                              QString::fromUtf8("\xF0\x9F\x98\x80"), QString::fromUtf8("\xD7\xA9\xD7\x9C"), "  "};
    for (int round = 0; round < 100; ++round) {
        TextPage page;
        const int ops = static_cast<int>(rng.bounded(30));
        for (int i = 0; i < ops; ++i) {
            // One step in four opens a paragraph, so some paragraphs stay empty, and lines before
            // the first paragraph are dropped.
            if (rng.bounded(4) == 0) {
                page.addParagraph();
                continue;
            }
            QString line;
            for (int k = static_cast<int>(rng.bounded(10)); k > 0; --k)
                line += pieces[rng.bounded(static_cast<quint32>(std::size(pieces)))];
            page.addParagraphLine(line, rng.bounded(2) ? "eng" : "deu");
        }
        page.setCompleted();
        expectUnitsLandInPageText(page, "random " + std::to_string(round));
        for (int p = 0; p < page.numParagraphs(); ++p) {
            const int len = page.paragraph(p).length();
            // Offsets are stepped by three, up to and including the length; the stretch must
            // always be the paragraph text starting at that offset.
            for (int x = 0; x <= len; x += 3) {
                const QString s = page.getText(p, x).second;
                EXPECT_EQ(s, page.paragraph(p).text().mid(x, s.size()));
            }
        }
    }
}
