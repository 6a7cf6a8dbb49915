/*
 * Tests how Paragraph joins lines into text and builds its character, word and sentence tables.
 * The tests cover fixed cases with the expected text and units, lookups of current, next and
 * previous units, language runs, moving the paragraph, and a randomised comparison with the
 * reference scan after every added line. The helpers build a paragraph from lines in one language,
 * cut units back out of the text, and check the order and bounds that every table must keep.
 */
#include "paragraph.h"
#include "reference_scan.h"

#include <QRandomGenerator>
#include <QStringList>
#include <gtest/gtest.h>

namespace {

// Turns each table entry back into its substring, so the cases compare readable words instead of
// offsets.
QStringList units(const Paragraph& p, const std::vector<TextPosition>& v)
{
    QStringList out;
    for (const auto& u : v)
        out << p.text().mid(u.position, u.length);
    return out;
}

Paragraph make(const QStringList& lines, int pos = 0)
{
    Paragraph p(0);
    p.setParagraphPosition(pos);
    for (const auto& l : lines)
        p.addLine(l, "eng");
    return p;
}

// In every table, units must be sorted and must not overlap, must be non-empty and inside the
// text, and their page position must equal the text position plus paragraphPosition.
void expectInvariants(const Paragraph& p, const char* what)
{
    const int n = p.length();
    for (const auto* v : {&p.chars(), &p.words(), &p.sentences()}) {
        int end = 0;
        for (const auto& u : *v) {
            ASSERT_GE(u.position, end) << what;
            ASSERT_GT(u.length, 0) << what;
            ASSERT_LE(u.position + u.length, n) << what;
            ASSERT_EQ(u.pagePosition, u.position + p.paragraphPosition()) << what;
            end = u.position + u.length;
        }
    }
}

} // namespace

TEST(Paragraph, UnitsOfTypicalLines)
{
    struct Case {
        QStringList lines;
        QString text;
        QStringList words;
        QStringList sentences;
    };
    // A line ending in a hyphen joins the next line with no space, so "exam-" and "ple." give
    // "example.". In "Hi. This is it. And", "Hi." makes no sentence, because a sentence needs at
    // least three characters before its terminator.
    const Case cases[] = {
        {{"Hello  world", "exam-", "ple."}, "Hello world example.", {"Hello", "world", "example", "."},
         {"Hello world example."}},
        {{"no terminator here"}, "no terminator here", {"no", "terminator", "here"}, {"no terminator here"}},
        {{"Hi. This is it. And"}, "Hi. This is it. And", {"Hi", "This", "is", "it", "And"},
         {" This is it.", " And"}},
        {{"well-known Hi! (yes)"}, "well-known Hi! (yes)", {"well-known", "Hi!", "(yes)"}, {"well-known Hi!", " (yes)"}},
        {{"\"Quoted,\" she said; 'fine':"}, "\"Quoted,\" she said; 'fine':", {"Quoted", "she", "said", "fine", "':"},
         {"\"Quoted,\" she said; 'fine':"}},
        {{"---", "  "}, "--", {"--"}, {}},
        {{"   ", ""}, "", {}, {}},
        {{"Ends with dash -"}, "Ends with dash", {"Ends", "with", "dash"}, {"Ends with dash"}},
        {{"a.b.c. Done?!"}, "a.b.c. Done?!", {"a", "b", "c", "Done?!"}, {" Done?", "!"}},
        {{"\xF0\x9D\x84\x9E\xF0\x9D\x84\x9E\xF0\x9D\x84\x9E."}, QString::fromUtf8("\xF0\x9D\x84\x9E\xF0\x9D\x84\x9E\xF0\x9D\x84\x9E."),
         {QString::fromUtf8("\xF0\x9D\x84\x9E\xF0\x9D\x84\x9E\xF0\x9D\x84\x9E"), "."},
         {QString::fromUtf8("\xF0\x9D\x84\x9E\xF0\x9D\x84\x9E\xF0\x9D\x84\x9E.")}},
        {{"\xF0\x9D\x84\x9Ex."}, QString::fromUtf8("\xF0\x9D\x84\x9Ex."), {QString::fromUtf8("\xF0\x9D\x84\x9Ex"), "."}, {QString::fromUtf8("\xF0\x9D\x84\x9Ex.")}},
    };
    // In "a.b.c. Done?!", the "!" left after " Done?" is its own sentence. In "---", the last
    // hyphen is dropped as a line break, and the remaining "--" is a word but not a sentence,
    // because a remainder of only hyphens makes no unit.
    for (const auto& c : cases) {
        const Paragraph p = make(c.lines);
        EXPECT_EQ(p.text(), c.text) << c.lines.join('|').toStdString();
        EXPECT_EQ(units(p, p.words()), c.words) << c.lines.join('|').toStdString();
        EXPECT_EQ(units(p, p.sentences()), c.sentences) << c.lines.join('|').toStdString();
        // Blank lines are counted too: "   " and "" give two lines.
        EXPECT_EQ(p.numLines(), c.lines.size());
    }
}

TEST(Paragraph, EmptyOrBlankLineAddsOneSpaceAndNoUnit)
{
    Paragraph p = make({"One"});
    const auto words = p.words().size();
    p.addLine("   \t ", "eng");
    // A blank line is stored as one space and adds no unit, and the trimmed text stays "One".
    EXPECT_EQ(p.lines().last(), " ");
    EXPECT_EQ(p.text(), "One");
    EXPECT_EQ(p.words().size(), words);
    p.addLine("two", "eng");
    // Once a word follows, the blank line's space stays in the text, which gives two spaces.
    EXPECT_EQ(p.text(), "One  two");
}

TEST(Paragraph, LookupsAroundGapsAndEnds)
{
    // The leading spaces are trimmed, so "Alpha" starts at 0, and every page position is 100 plus
    // the offset.
    const Paragraph p = make({"  Alpha, beta; gamma."}, 100);
    // words: Alpha(0,5) beta(7,4) gamma(13,5) .(18,1)
    struct Case { int offset; int current; int next; int prev; };
    // Offset 6 falls in the gap after "Alpha,", where the current word is still the one before it.
    // At -5 nothing is found, and 500, past the end, falls on the last unit ".". A position of -1
    // means no unit.
    const Case cases[] = {
        {-5, -1, -1, -1}, {0, 0, 7, -1}, {5, 0, 7, -1}, {6, 0, 7, -1}, {7, 7, 13, 0},
        {13, 13, 18, 7},  {18, 18, -1, 13}, {500, 18, -1, 13},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(p.currentWordPosition(c.offset).position, c.current) << c.offset;
        EXPECT_EQ(p.nextWordPosition(c.offset).position, c.next) << c.offset;
        EXPECT_EQ(p.prevWordPosition(c.offset).position, c.prev) << c.offset;
    }
    EXPECT_EQ(p.firstWordPosition(), TextPosition(0, 100, 5));
    EXPECT_EQ(p.lastWordPosition(), TextPosition(18, 118, 1));
    EXPECT_EQ(p.nextCharPosition(0), TextPosition(1, 101, 1));
    EXPECT_EQ(p.prevCharPosition(0), TextPosition());
    EXPECT_EQ(p.lastCharPosition(), TextPosition(18, 118, 1));

    // A paragraph with no lines answers every lookup with an empty TextPosition.
    const Paragraph empty(3);
    for (auto pos : {empty.firstCharPosition(), empty.lastWordPosition(), empty.currentSentencePosition(0),
                     empty.nextSentencePosition(0), empty.prevWordPosition(0)})
        EXPECT_EQ(pos, TextPosition());
}

TEST(Paragraph, LanguageRunsChangeOnlyWithTheLanguage)
{
    Paragraph p(0);
    p.addLine("Hello there.", "eng");   // text "Hello there." (12)
    p.addLine("And more.", "eng");      // same language: no new run
    p.addLine("Bonjour.", "fra");       // run at 22
    p.addLine("Merci.", "fra");
    p.addLine("Danke.", "deu");         // run at 38
    // Runs start at 0, at 22 (12 for "Hello there.", one joining space, 9 for "And more.") and at
    // 38 (22 + 8 for "Bonjour." + 1 + 6 for "Merci." + 1).
    EXPECT_EQ(p.langs().size(), 3u);
    struct Case { int offset; const char* lang; int next; };
    const Case cases[] = {{0, "eng", 22}, {21, "eng", 22}, {22, "fra", 38}, {37, "fra", 38}, {38, "deu", -1}, {999, "deu", -1}};
    for (const auto& c : cases) {
        // lang gives the language at the offset and the start of the next run, or -1 after the
        // last run; offsets past the end stay in the last run.
        const auto l = p.lang(c.offset);
        EXPECT_EQ(l.first, c.lang) << c.offset;
        EXPECT_EQ(l.second, c.next) << c.offset;
    }
}

TEST(Paragraph, PagePositionFollowsParagraphPosition)
{
    Paragraph p = make({"One two."}, 7);
    EXPECT_EQ(p.firstWordPosition().pagePosition, 7);
    p.setParagraphPosition(20);
    // "One two." ends with "." at 7, which is now at page position 20 + 7.
    EXPECT_EQ(p.lastCharPosition(), TextPosition(7, 27, 1));
    expectInvariants(p, "moved");
}

// The incremental tables must equal the tables defined by the regular
// expressions, after every single line, whatever the text.
TEST(Paragraph, TablesEqualFullRescanOnRandomText)
{
    static const char32_t alphabet[] = {
        'a', 'b', 'Z', '0', ' ', ' ', ' ', '-', '-', '.', '!', '?', ',', ':', ';', '"', '\'', '\t', '\n', '\r', 0,
        0x01, 0x7f, 0xa0, 0x85, 0x2028, 0x300 /* combining */, 0x5d0 /* hebrew */, 0x627 /* arabic */, 0x200f,
        0xfeff, 0x1d11e /* surrogate pair */, 0x1f600, 0xd800 /* lone high */, 0xdc00 /* lone low */, 0xe9};
    // A fixed seed makes every failure repeatable, and the round:line in the messages finds it
    // again.
    QRandomGenerator rng(12345);
    for (int round = 0; round < 300; ++round) {
        Paragraph p(0);
        p.setParagraphPosition(static_cast<int>(rng.bounded(50)));
        const int lines = 1 + static_cast<int>(rng.bounded(12));
        for (int l = 0; l < lines; ++l) {
            QString line;
            // Lines are short half the time and up to 40 characters otherwise, so both short and
            // long lines get joined.
            const int len = static_cast<int>(rng.bounded(rng.bounded(2) ? 8 : 40));
            for (int i = 0; i < len; ++i) {
                const char32_t c = alphabet[rng.bounded(static_cast<quint32>(std::size(alphabet)))];
                // Surrogate values are appended as a single QChar, so the text can hold a lone
                // surrogate code unit.
                if (c >= 0xd800 && c <= 0xdfff)
                    line.append(QChar(static_cast<ushort>(c)));
                else
                    line.append(QString::fromUcs4(&c, 1));
            }
            // About one line in four is French, so the language changes inside the paragraph.
            p.addLine(line, rng.bounded(4) ? "eng" : "fra");
            const ReferenceTables ref = referenceTables(p.text(), p.paragraphPosition());
            ASSERT_EQ(p.chars(), ref.chars) << round << ":" << l;
            ASSERT_EQ(p.words(), ref.words) << round << ":" << l << " " << p.text().toStdString();
            ASSERT_EQ(p.sentences(), ref.sentences) << round << ":" << l << " " << p.text().toStdString();
            expectInvariants(p, "random");
            EXPECT_EQ(p.text(), p.lines().join(QString()).trimmed());
            // Every offset has a language once there is a line.
            EXPECT_FALSE(p.lang(static_cast<int>(rng.bounded(200))).first.isEmpty());
        }
    }
}

TEST(Paragraph, VeryLongLinesAndHyphenOnlyLines)
{
    Paragraph p(0);
    p.setParagraphPosition(0);
    p.addLine(QString(100000, QChar('x')), "eng");
    p.addLine(QString(5000, QChar('-')), "eng"); // joined: its last hyphen is taken as a break
    p.addLine(QString(300, QChar(' ')), "eng");
    // 100000 'x', one joining space, and 4999 hyphens once the last one is dropped as a break; the
    // 300 spaces are trimmed away.
    EXPECT_EQ(p.length(), 100000 + 1 + 4999);
    EXPECT_EQ(p.chars().size(), static_cast<size_t>(p.length()));
    ASSERT_EQ(p.words().size(), 2u);
    // The hyphen run is a word because the word pattern does not exclude '-'.
    EXPECT_EQ(p.words()[1], TextPosition(100001, 100001, 4999));
    ASSERT_EQ(p.sentences().size(), 1u); // no terminator: the whole text
    EXPECT_EQ(p.sentences()[0].length, p.length());
    expectInvariants(p, "long");
}
