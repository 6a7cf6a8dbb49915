#pragma once
// The window's mirror of the page being read: the text grows as recognition
// goes on and the word being heard is shown on a yellow background.
// Main thread only.
#include "textposition.h"

#include <QTextCharFormat>

class QTextBrowser;

class TextMirror
{
public:
    explicit TextMirror(QTextBrowser* browser);

    // The whole page text so far; only a new tail is appended, anything else replaces the text.
    void updateText(const QString& text);
    void highlightWord(const TextPosition& position);
    // Forget the last highlight without touching the text (a new page is coming).
    void clearTextPosition();
    void clear();

    const TextPosition& lastHighlight() const { return m_lastHighlight; }

    static constexpr int kPointSize = 14;

private:
    bool validRange(const TextPosition& p) const;

    QTextBrowser* m_browser;
    TextPosition m_lastHighlight;
    QTextCharFormat m_savedFormat;
};
