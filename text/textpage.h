#pragma once
#include "paragraph.h"

#include <QPair>
#include <QString>
#include <vector>

// The text model of one recognised page.
class TextPage
{
public:
    TextPage() = default;

    int numParagraphs() const { return static_cast<int>(m_paragraphs.size()); }
    // Unchecked: callers test isNumOk first.
    Paragraph& paragraph(int i) { return m_paragraphs[i]; }
    const Paragraph& paragraph(int i) const { return m_paragraphs[i]; }
    bool isNumOk(int i) const { return i >= 0 && i < numParagraphs(); }

    void addParagraph();
    void addParagraphLine(const QString& line, const QString& lang);
    void setCompleted();
    bool isComplete() const { return m_bCompleted; }

    // Each non-empty paragraph after a tab, paragraphs separated by line feeds.
    QString text() const;
    // (language, next stretch to speak) from offset in paragraph.
    QPair<QString, QString> getText(int paragraphIndex, int offset) const;

private:
    bool m_bCompleted = false;
    std::vector<Paragraph> m_paragraphs;
};
