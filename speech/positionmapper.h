#pragma once
// Maps a position in the text handed to a speech engine, which may hold
// engine escape sequences (ESC \...\), back to the same text without them.
#include <QString>
#include <QVector>
#include <utility>

class PositionMapper
{
public:
    // Rebuilds the map for a new engine text.
    void setText(const QString& engineText);
    // A position inside an escape sequence maps with the sequences before it.
    int position(int enginePos) const;

    // (offset just behind a sequence, total length removed up to and including it)
    QVector<std::pair<int, int>> m_escapes;
};
