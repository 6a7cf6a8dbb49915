#pragma once
// What eSpeak NG is given for an engine text, and the way back from the
// positions it reports (characters counted from 1 in its own input) to words
// of the engine text (UTF-16 offsets from 0).
//
// eSpeak NG knows nothing of the reading flow's escape sequences (ESC, a
// backslash, "tn=spell" or "tn=normal", a backslash): it would read them out. They become a space each, and
// between them every character is followed by a space so that numbers are read
// digit by digit. NUL, other control characters and lone surrogates become a
// space too, so that eSpeak NG neither stops early nor misplaces positions.
#include <QByteArray>
#include <QString>
#include <QVector>

struct EspeakWord
{
    int position = -1; // offset in the engine text
    int length = 0;    // in UTF-16 units of the engine text
};

class EspeakText
{
public:
    EspeakText() = default;
    explicit EspeakText(const QString& engineText);

    // The text for eSpeak NG (UTF-8, no terminating zero).
    const QByteArray& utf8() const { return m_utf8; }
    const QString& text() const { return m_text; }
    // The word of the engine text at eSpeak NG's text_position (from 1): the
    // run of non-blank characters there, without leading or trailing
    // punctuation. A position on a blank snaps to the next word.
    EspeakWord wordAt(int espeakPosition) const;

private:
    QString m_text; // the eSpeak text
    QByteArray m_utf8;
    QVector<int> m_start;  // per code point of m_text: its index in m_text
    QVector<int> m_source; // per code point of m_text: offset in the engine text
    QVector<int> m_srcLen; // per code point: its length in the engine text (0 for inserted)
};
