/*
 * Builds the reference tables by scanning the whole text once per table, each scan with one
 * regular expression. The character scan matches any single character or newline. The word scan
 * matches runs without whitespace or the listed punctuation, and the sentence scan matches three
 * or more non-terminators followed by one of . ! ?.
 */
#include "reference_scan.h"

#include <QRegularExpression>

namespace {

std::vector<TextPosition> scan(const QString& t, const QRegularExpression& re, int paraPos)
{
    static const QRegularExpression significant(QStringLiteral("[^-\\s]"));
    std::vector<TextPosition> v;
    int offset = 0;
    int lastEnd = 0;
    for (;;) {
        const QRegularExpressionMatch m = re.match(t, offset);
        if (!m.hasMatch())
            break;
        // The page position is the text position shifted by paragraphPosition.
        v.emplace_back(m.capturedStart(), m.capturedStart() + paraPos, m.capturedLength());
        lastEnd = m.capturedEnd();
        offset = m.capturedEnd();
        // A zero-length match would repeat at the same offset forever, so the search steps one
        // character on.
        if (m.capturedLength() == 0)
            ++offset;
    }
    // Text after the last match becomes one more unit only when it holds something other than
    // hyphens and whitespace. In "Hi. This is it. And", the sentence table gets " This is it." and
    // then " And".
    if (lastEnd < t.size() && significant.match(t.mid(lastEnd)).hasMatch())
        v.emplace_back(lastEnd, lastEnd + paraPos, t.size() - lastEnd);
    return v;
}

} // namespace

ReferenceTables referenceTables(const QString& text, int paragraphPosition)
{
    static const QRegularExpression chars(QStringLiteral(".|\\n"));
    static const QRegularExpression words(QStringLiteral("[^\\s,.:;\"'\\t\\r\\n\\x{0}]+"));
    static const QRegularExpression sentences(QStringLiteral("[^\\.!?]{3,}[\\.!?]"));
    return {scan(text, chars, paragraphPosition), scan(text, words, paragraphPosition),
            scan(text, sentences, paragraphPosition)};
}
