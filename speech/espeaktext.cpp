/*
 * Builds the text that eSpeak NG reads from an engine text, and keeps three parallel arrays so
 * that a position the engine reports can be mapped back to a word. The constructor walks the
 * engine text once, replacing escape sequences and unwanted characters by spaces and spacing out
 * characters in spell mode. wordAt then works only on those arrays, treating inserted spaces as
 * blanks.
 */
#include "espeaktext.h"

#include <QRegularExpression>

namespace {
const QRegularExpression& escapeExpression()
{
    // Matches ESC, a backslash, one or more non-backslash characters (captured as the tag) and a
    // closing backslash. An ESC without that tail does not match and becomes a space, like the
    // other control characters.
    static const QRegularExpression re(QStringLiteral("\\x1B\\\\([^\\\\]+)\\\\"));
    return re;
}

bool isBlank(uint c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || QChar::isSpace(c);
}

bool isWordChar(uint c)
{
    return QChar::isLetterOrNumber(c) || QChar::isMark(c);
}
} // namespace

EspeakText::EspeakText(const QString& engineText)
{
    const int n = engineText.size();
    m_text.reserve(n + 16);
    bool spell = false;
    // Records one code point: its start in m_text before appending, its engine-text offset and its
    // length there. A supplementary code point takes two UTF-16 units in m_text but one entry in
    // each vector, which is why m_start is kept.
    auto add = [this](uint cp, int src, int srcLen) {
        m_start.append(m_text.size());
        m_source.append(src);
        m_srcLen.append(srcLen);
        if (QChar::requiresSurrogates(cp)) {
            m_text.append(QChar(QChar::highSurrogate(cp)));
            m_text.append(QChar(QChar::lowSurrogate(cp)));
        } else {
            m_text.append(QChar(char16_t(cp)));
        }
    };
    for (int i = 0; i < n;) {
        const QChar c = engineText.at(i);
        if (c.unicode() == 0x1B) {
            const QRegularExpressionMatch m = escapeExpression().match(engineText, i, QRegularExpression::NormalMatch,
                                                                       QRegularExpression::AnchoredMatchOption);
            if (m.hasMatch()) {
                const QString tag = m.captured(1).trimmed().toLower();
                if (tag == QLatin1String("tn=spell"))
                    spell = true;
                else if (tag == QLatin1String("tn=normal"))
                    spell = false;
                // Every matched sequence becomes one space of source length 0, whether or not its
                // tag is known.
                add(' ', i, 0);
                i += m.capturedLength();
                continue;
            }
        }
        uint cp = c.unicode();
        int len = 1;
        if (c.isHighSurrogate() && i + 1 < n && engineText.at(i + 1).isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(c, engineText.at(i + 1));
            len = 2;
        } else if (c.isSurrogate() || QChar::isNonCharacter(cp) || (cp < 0x20 && cp != '\n' && cp != '\t') ||
                   cp == 0x7F) {
            cp = ' ';
        }
        add(cp, i, len);
        // In spell mode each non-blank code point gets an inserted space after it; e.g. "42"
        // becomes "4 2 ", and each space maps to the offset of the digit before it with length 0.
        if (spell && !isBlank(cp))
            add(' ', i, 0);
        i += len;
    }
    m_utf8 = m_text.toUtf8();
}

EspeakWord EspeakText::wordAt(int espeakPosition) const
{
    const int count = m_source.size();
    if (count == 0)
        return {};
    auto cpAt = [this](int k) {
        return m_text.at(m_start[k]).isHighSurrogate()
                   ? QChar::surrogateToUcs4(m_text.at(m_start[k]), m_text.at(m_start[k] + 1))
                   : uint(m_text.at(m_start[k]).unicode());
    };
    // eSpeak counts from 1, so position p is code point p-1. Out-of-range positions are clamped to
    // the first or last code point.
    int k = qBound(0, espeakPosition - 1, count - 1);
    // On a blank, move forward to the next non-blank. Only if none follows, move back instead. A
    // text that is all blanks gives an empty word.
    if (isBlank(cpAt(k))) {
        int f = k;
        while (f < count && isBlank(cpAt(f)))
            ++f;
        if (f == count) {
            while (k > 0 && isBlank(cpAt(k)))
                --k;
            if (isBlank(cpAt(k)))
                return {};
        } else {
            k = f;
        }
    }
    int b = k;
    while (b > 0 && !isBlank(cpAt(b - 1)))
        --b;
    int e = k + 1;
    while (e < count && !isBlank(cpAt(e)))
        ++e;
    // Quotes, brackets and full stops around a word are not part of it.
    int wb = b, we = e;
    while (wb < we && !isWordChar(cpAt(wb)))
        ++wb;
    while (we > wb && !isWordChar(cpAt(we - 1)))
        --we;
    // A run with no letter, digit or mark at all, such as "...", keeps its punctuation rather than
    // vanishing.
    if (wb == we) {
        wb = b;
        we = e;
    }
    // Inserted blanks never lie inside a run, so the run is contiguous in the engine text.
    const int start = m_source[wb];
    const int end = m_source[we - 1] + m_srcLen[we - 1];
    // end - start counts UTF-16 units, so a surrogate pair counts 2, and the length is never below
    // 1.
    return {start, std::max(1, end - start)};
}
