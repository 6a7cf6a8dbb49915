#include "textmirror.h"

#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>

TextMirror::TextMirror(QTextBrowser* browser) : m_browser(browser) {}

void TextMirror::updateText(const QString& text)
{
    const QString old = m_browser->toPlainText();
    QString tail = text;
    if (text.startsWith(old)) {
        tail = text.mid(old.size());
    } else {
        m_browser->clear();
        // The old range means nothing in a new text; restoring its format would paint the new page.
        m_lastHighlight = TextPosition();
    }
    if (tail.isEmpty())
        return;
    QTextCursor cursor(m_browser->document());
    cursor.movePosition(QTextCursor::End);
    QTextCharFormat format;
    format.setFontPointSize(kPointSize);
    cursor.insertText(tail, format);
}

bool TextMirror::validRange(const TextPosition& p) const
{
    // characterCount() includes the document's closing paragraph separator.
    const int size = m_browser->document()->characterCount() - 1;
    return p.pagePosition >= 0 && p.length >= 0 && p.pagePosition + p.length <= size;
}

void TextMirror::highlightWord(const TextPosition& position)
{
    if (m_lastHighlight.position >= 0 && validRange(m_lastHighlight)) {
        QTextCursor old(m_browser->document());
        old.setPosition(m_lastHighlight.pagePosition);
        old.setPosition(m_lastHighlight.pagePosition + m_lastHighlight.length, QTextCursor::KeepAnchor);
        old.setCharFormat(m_savedFormat);
    }
    m_lastHighlight = TextPosition();
    // A stale position from a page that has been replaced meanwhile is dropped.
    if (!validRange(position))
        return;

    QTextCursor cursor(m_browser->document());
    cursor.setPosition(position.pagePosition);
    cursor.setPosition(position.pagePosition + position.length, QTextCursor::KeepAnchor);
    // The format of the word's first character: a word is inserted in one format.
    QTextCursor probe(m_browser->document());
    probe.setPosition(position.pagePosition + (position.length > 0 ? 1 : 0));
    m_savedFormat = probe.charFormat();
    m_lastHighlight = position;

    QTextCharFormat yellow;
    yellow.setBackground(QBrush(Qt::yellow));
    cursor.mergeCharFormat(yellow);

    QTextCursor place(m_browser->document());
    place.setPosition(position.pagePosition);
    m_browser->setTextCursor(place);
}

void TextMirror::clearTextPosition()
{
    m_lastHighlight = TextPosition();
}

void TextMirror::clear()
{
    m_browser->clear();
    m_lastHighlight = TextPosition();
}
