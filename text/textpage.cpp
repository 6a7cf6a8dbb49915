/*
 * Builds a page's text model line by line, placing each paragraph at its offset within the
 * composed page text and serving the next stretch to speak from a paragraph offset. text() writes
 * each non-empty paragraph as a tab plus its text, with line feeds between, which is the layout
 * those offsets assume.
 */
#include "textpage.h"

#include <QDebug>

void TextPage::addParagraph()
{
    if (!m_paragraphs.empty())
        m_paragraphs.back().setCompleted(true);
    m_paragraphs.emplace_back(numParagraphs());
}

void TextPage::addParagraphLine(const QString& line, const QString& lang)
{
    if (m_paragraphs.empty()) {
        qWarning() << "TextPage::addParagraphLine" << "Adding line to non-existent paragraph!";
        return;
    }
    Paragraph& last = m_paragraphs.back();
    if (last.paragraphPosition() < 0) {
        // Offsets follow the composed page text, so that a page position
        // highlights exactly its unit in text(). Earlier paragraphs are
        // complete by now, so their lengths are final.
        int composed = 0;
        for (size_t i = 0; i + 1 < m_paragraphs.size(); ++i) {
            const int len = m_paragraphs[i].length();
            if (len > 0)
                composed += (composed > 0 ? 1 : 0) + 1 + len;
        }
        // Example: earlier paragraphs of length 5 and 3 give composed 6, then 6+1+1+3 = 11, so the
        // new paragraph starts at 11+1+1 = 13, after the line feed at 11 and the tab at 12; empty
        // paragraphs add nothing, as text() skips them.
        last.setParagraphPosition(composed + (composed > 0 ? 1 : 0) + 1);
    }
    last.addLine(line, lang);
}

void TextPage::setCompleted()
{
    m_bCompleted = true;
    if (!m_paragraphs.empty())
        m_paragraphs.back().setCompleted(true);
}

QString TextPage::text() const
{
    QString result;
    for (const Paragraph& p : m_paragraphs) {
        const QString t = p.text();
        if (t.isEmpty())
            continue;
        if (!result.isEmpty())
            result.append(QLatin1Char('\n'));
        result.append(QLatin1Char('\t'));
        result.append(t);
    }
    return result;
}

QPair<QString, QString> TextPage::getText(int paragraphIndex, int offset) const
{
    // An index outside the page gives a pair of empty strings.
    if (paragraphIndex < 0 || paragraphIndex >= numParagraphs())
        return {};
    const Paragraph& p = m_paragraphs[paragraphIndex];
    const QPair<QString, int> run = p.lang(offset);
    const int d = run.second - offset;
    QString s = p.text().mid(offset);
    // A complete paragraph with no later language run is returned whole; otherwise the text is cut
    // after its last '.', '!' or '?' (offset 0 in an unfinished "Hi there. Bye" gives "Hi
    // there."), or near the run offset d when the language change comes before that mark.
    if (!p.isComplete() || d >= 0) {
        int k = -1;
        for (int i = s.size() - 1; i >= 0; --i) {
            const ushort u = s.at(i).unicode();
            if (u == '.' || u == '!' || u == '?') {
                k = i;
                break;
            }
        }
        if (d >= 0 && d < k)
            s.truncate(d + 1);
        else if (k >= 0)
            s.truncate(k + 1);
    }
    return {run.first, s};
}
