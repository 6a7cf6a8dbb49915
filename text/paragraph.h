#pragma once
#include "textposition.h"

#include <QPair>
#include <QString>
#include <QStringList>
#include <map>
#include <vector>

// One paragraph of a recognised page, growing line by line.
//
// The character, word and sentence tables are defined as a scan of the whole
// paragraph text; they are kept up to date incrementally (only the tail that
// a new line can change is scanned again), which gives the same tables.
class Paragraph
{
public:
    explicit Paragraph(int id = 0);

    int id() const { return m_id; }
    void setId(int id) { m_id = id; }
    int firstLineNum() const { return m_firstLineNum; }
    void setFirstLineNum(int n) { m_firstLineNum = n; }
    int paragraphPosition() const { return m_paragraphPosition; }
    void setParagraphPosition(int pos);
    bool isComplete() const { return m_bCompleted; }
    void setCompleted(bool completed = true) { m_bCompleted = completed; }

    void addLine(const QString& line, const QString& lang);

    QString text() const { return m_text; }
    int length() const { return m_text.size(); }
    int numLines() const { return m_lines.size(); }
    bool hasText() const { return !m_lines.isEmpty(); }
    const QStringList& lines() const { return m_lines; }

    // (language at offset, start of the next run or -1)
    QPair<QString, int> lang(int offset) const;
    const std::map<int, QString>& langs() const { return m_langs; }

    TextPosition firstCharPosition() const { return first(m_chars.entries); }
    TextPosition lastCharPosition() const { return last(m_chars.entries); }
    TextPosition prevCharPosition(int offset) const { return prev(m_chars.entries, offset); }
    TextPosition nextCharPosition(int offset) const { return next(m_chars.entries, offset); }

    TextPosition firstWordPosition() const { return first(m_words.entries); }
    TextPosition lastWordPosition() const { return last(m_words.entries); }
    TextPosition prevWordPosition(int offset) const { return prev(m_words.entries, offset); }
    TextPosition nextWordPosition(int offset) const { return next(m_words.entries, offset); }
    TextPosition currentWordPosition(int offset) const { return current(m_words.entries, offset); }

    TextPosition firstSentencePosition() const { return first(m_sentences.entries); }
    TextPosition lastSentencePosition() const { return last(m_sentences.entries); }
    TextPosition prevSentencePosition(int offset) const { return prev(m_sentences.entries, offset); }
    TextPosition nextSentencePosition(int offset) const { return next(m_sentences.entries, offset); }
    TextPosition currentSentencePosition(int offset) const { return current(m_sentences.entries, offset); }

    const std::vector<TextPosition>& chars() const { return m_chars.entries; }
    const std::vector<TextPosition>& words() const { return m_words.entries; }
    const std::vector<TextPosition>& sentences() const { return m_sentences.entries; }

    // Normalises one OCR line as it is stored (white space collapsed, a final
    // hyphen removed, otherwise one space appended).
    static QString normaliseLine(const QString& line);

private:
    // One position table and the state that lets it resume after growth.
    struct Table
    {
        std::vector<TextPosition> entries;
        size_t finalCount = 0; // entries that no later line can change
        int resumeAt = 0;      // where scanning resumes
        int scannedTo = 0;     // no match starts in [resumeAt, scannedTo)
    };

    static int indexOf(const std::vector<TextPosition>& v, int offset);
    static TextPosition first(const std::vector<TextPosition>& v);
    static TextPosition last(const std::vector<TextPosition>& v);
    static TextPosition current(const std::vector<TextPosition>& v, int offset);
    static TextPosition next(const std::vector<TextPosition>& v, int offset);
    static TextPosition prev(const std::vector<TextPosition>& v, int offset);

    void appendToText(const QString& normalised);
    void rescanChars();
    void rescanWords();
    void rescanSentences();
    void addTrailing(Table& t);
    void push(Table& t, int start, int len);

    int m_id;
    int m_firstLineNum = -1;
    int m_paragraphPosition = -1;
    bool m_bCompleted = false;
    QStringList m_lines;
    std::map<int, QString> m_langs;

    QString m_joined;        // all lines concatenated, untrimmed
    int m_textStart = 0;     // offset of text() in m_joined
    QString m_text;          // m_joined trimmed
    int m_lastSignificant = -1; // last offset in m_text that is neither '-' nor white space

    Table m_chars;
    Table m_words;
    Table m_sentences;
};
