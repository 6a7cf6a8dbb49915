/*
 * Builds one paragraph line by line and indexes its text as characters, words and sentences, plus
 * language runs keyed by offset. addLine normalises a line, appends it to m_joined, copies the
 * part between the first and last visible characters into m_text, then extends each table. Entries
 * below a table's finalCount are settled; entries touching the end of the text are provisional and
 * are dropped and rebuilt when the next line arrives. Offsets are relative to m_text, and
 * pagePosition adds the paragraph's page offset; the lookup helpers binary-search a table by
 * offset.
 */
#include "paragraph.h"

#include <algorithm>

namespace {

bool isSpaceUnit(QChar c)
{
    // After normalisation the only white space left in a paragraph is ' ';
    // the others are listed for safety, matching the scanners' \s.
    const ushort u = c.unicode();
    return u == ' ' || (u >= 0x09 && u <= 0x0d);
}

// Anything but white space, NUL and the listed punctuation is a word unit, so '!' and '?' stay
// inside words: "Hi!" is one word.
bool isWordUnit(QChar c)
{
    switch (c.unicode()) {
    case ',': case '.': case ':': case ';': case '"': case '\'': case 0:
        return false;
    default:
        return !isSpaceUnit(c);
    }
}

bool isTerminator(QChar c)
{
    const ushort u = c.unicode();
    return u == '.' || u == '!' || u == '?';
}

} // namespace

Paragraph::Paragraph(int id) : m_id(id) {}

QString Paragraph::normaliseLine(const QString& line)
{
    // simplified trims and collapses white-space runs to single spaces.
    QString s = line.simplified();
    // Lone surrogates would make every later scan of the paragraph fail.
    for (int i = 0; i < s.size(); ++i) {
        const QChar c = s.at(i);
        if (c.isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate()) {
            ++i;
        } else if (c.isSurrogate()) {
            s[i] = QChar(QChar::ReplacementCharacter);
        }
    }
    // A trailing hyphen is dropped to rejoin a split word, otherwise a space separates lines:
    // "exam-" then "ple" gives "example ".
    if (!s.isEmpty() && s.endsWith(QLatin1Char('-')))
        s.chop(1);
    else
        s.append(QLatin1Char(' '));
    return s;
}

void Paragraph::setParagraphPosition(int pos)
{
    m_paragraphPosition = pos;
    // Existing entries get new page positions here; later entries get them in push.
    for (Table* t : {&m_chars, &m_words, &m_sentences}) {
        for (TextPosition& p : t->entries)
            p.pagePosition = p.position + pos;
    }
}

void Paragraph::addLine(const QString& line, const QString& lang)
{
    // A run starts at the current length only when the language differs from the last run, so
    // repeated languages add no keys.
    if (m_langs.empty() || m_langs.rbegin()->second != lang)
        m_langs[length()] = lang;

    const QString normalised = normaliseLine(line);
    m_lines.append(normalised);
    appendToText(normalised);
    rescanChars();
    rescanWords();
    rescanSentences();
}

void Paragraph::appendToText(const QString& normalised)
{
    m_joined.append(normalised);
    int from;
    // While no visible text exists the start may still move, so every table restarts from scratch.
    if (m_text.isEmpty()) {
        // Until the first visible character the start of the text may still move.
        int start = 0;
        while (start < m_joined.size() && m_joined.at(start).isSpace())
            ++start;
        m_textStart = start;
        from = start;
        m_chars = Table();
        m_words = Table();
        m_sentences = Table();
        m_lastSignificant = -1;
    } else {
        // Resuming at the end of the copied text picks up the separator spaces trimmed last time:
        // "Hello " then "world " gives "Hello world".
        from = m_textStart + m_text.size();
    }
    int end = m_joined.size();
    while (end > from && m_joined.at(end - 1).isSpace())
        --end;
    if (end <= from)
        return;
    const int oldLen = m_text.size();
    m_text.append(m_joined.constData() + from, end - from);
    // If the new part holds only hyphens and spaces, m_lastSignificant keeps its earlier value.
    for (int i = m_text.size() - 1; i >= oldLen; --i) {
        const QChar c = m_text.at(i);
        if (c != QLatin1Char('-') && !isSpaceUnit(c)) {
            m_lastSignificant = i;
            break;
        }
    }
}

void Paragraph::push(Table& t, int start, int len)
{
    t.entries.emplace_back(start, start + m_paragraphPosition, len);
}

// Adds one provisional entry for the rest after the last entry, only if a significant character
// lies there; for "Hi," the comma becomes such a word entry, which the next rescan drops.
void Paragraph::addTrailing(Table& t)
{
    const int n = m_text.size();
    const int lastEnd = t.entries.empty() ? 0 : t.entries.back().position + t.entries.back().length;
    if (lastEnd < n && m_lastSignificant >= lastEnd)
        push(t, lastEnd, n - lastEnd);
}

void Paragraph::rescanChars()
{
    Table& t = m_chars;
    // normaliseLine leaves no lone surrogate, so a pair never spans lines and character entries
    // are final at once.
    const int n = m_text.size();
    int i = t.resumeAt;
    while (i < n) {
        const int len = (m_text.at(i).isHighSurrogate() && i + 1 < n && m_text.at(i + 1).isLowSurrogate()) ? 2 : 1;
        push(t, i, len);
        i += len;
    }
    t.finalCount = t.entries.size();
    t.resumeAt = t.scannedTo = n;
}

void Paragraph::rescanWords()
{
    Table& t = m_words;
    // Drops provisional entries before rebuilding them.
    t.entries.resize(t.finalCount);
    const int n = m_text.size();
    int i = std::max(t.resumeAt, t.scannedTo);
    for (;;) {
        while (i < n && !isWordUnit(m_text.at(i)))
            ++i;
        if (i >= n) {
            t.scannedTo = n;
            break;
        }
        const int start = i;
        while (i < n && isWordUnit(m_text.at(i)))
            ++i;
        push(t, start, i - start);
        if (i >= n) {
            // Touches the end: the next line may extend it.
            t.resumeAt = t.scannedTo = start;
            break;
        }
        // The word ended before the text's end, so it is settled.
        t.finalCount = t.entries.size();
        t.resumeAt = t.scannedTo = i;
    }
    addTrailing(t);
}

void Paragraph::rescanSentences()
{
    Table& t = m_sentences;
    // Drops the provisional trailing sentence before rebuilding it.
    t.entries.resize(t.finalCount);
    const int n = m_text.size();
    int cur = t.resumeAt;
    int i = std::max(cur, t.scannedTo);
    for (;;) {
        while (i < n && !isTerminator(m_text.at(i)))
            ++i;
        if (i >= n) {
            t.scannedTo = n;
            break;
        }
        // At least three code points before the terminator make a sentence.
        int points = 0;
        for (int k = cur; k < i && points < 3; ++k) {
            // A low surrogate right after a high one counts with it as one point.
            if (!(m_text.at(k).isLowSurrogate() && k > cur && m_text.at(k - 1).isHighSurrogate()))
                ++points;
        }
        // Shorter runs such as "Dr." are skipped, and the next sentence starts after their
        // terminator.
        if (points >= 3) {
            push(t, cur, i + 1 - cur);
            t.finalCount = t.entries.size();
        }
        cur = i + 1;
        i = cur;
        t.resumeAt = t.scannedTo = cur;
    }
    addTrailing(t);
}

// Returns the code of the run covering offset and the start of the next run, -1 if none; an offset
// before every run gives an empty code.
QPair<QString, int> Paragraph::lang(int offset) const
{
    auto next = m_langs.upper_bound(offset);
    QString code;
    if (next != m_langs.begin())
        code = std::prev(next)->second;
    return {code, next == m_langs.end() ? -1 : next->first};
}

int Paragraph::indexOf(const std::vector<TextPosition>& v, int offset)
{
    // Finds the last entry starting at or before offset: entries at 0, 6 and 12 with offset 7 give
    // 1, offset below the first gives -1.
    auto it = std::upper_bound(v.begin(), v.end(), offset,
                               [](int x, const TextPosition& p) { return x < p.position; });
    return static_cast<int>(it - v.begin()) - 1;
}

TextPosition Paragraph::first(const std::vector<TextPosition>& v)
{
    return v.empty() ? TextPosition() : v.front();
}

TextPosition Paragraph::last(const std::vector<TextPosition>& v)
{
    return v.empty() ? TextPosition() : v.back();
}

TextPosition Paragraph::current(const std::vector<TextPosition>& v, int offset)
{
    const int i = indexOf(v, offset);
    return i < 0 ? TextPosition() : v[i];
}

TextPosition Paragraph::next(const std::vector<TextPosition>& v, int offset)
{
    const int i = indexOf(v, offset);
    // Past the last entry, or before the first, the result is a default TextPosition.
    return (i < 0 || i + 1 >= static_cast<int>(v.size())) ? TextPosition() : v[i + 1];
}

TextPosition Paragraph::prev(const std::vector<TextPosition>& v, int offset)
{
    const int i = indexOf(v, offset);
    return i <= 0 ? TextPosition() : v[i - 1];
}
