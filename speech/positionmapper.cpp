/*
 * Builds a sorted table of where each engine escape sequence ends and how many characters were
 * removed up to it, then maps engine offsets to offsets in the text with those sequences taken
 * out.
 */
#include "positionmapper.h"

#include <QRegularExpression>
#include <algorithm>

namespace {
const QRegularExpression& escapeExpression()
{
    // Compiled once; ESC, backslash, anything but a backslash, backslash.
    static const QRegularExpression re(QStringLiteral("\\x1B\\\\[^\\\\]+\\\\"));
    return re;
}
} // namespace

void PositionMapper::setText(const QString& engineText)
{
    m_escapes.clear();
    int start = 0;
    int removed = 0;
    const QRegularExpression& re = escapeExpression();
    while (start <= engineText.size()) {
        const QRegularExpressionMatch m = re.match(engineText, start);
        if (!m.hasMatch())
            break;
        const int len = m.capturedLength();
        removed += len;
        start = m.capturedStart() + len;
        m_escapes.append({start, removed});
    }
}

int PositionMapper::position(int enginePos) const
{
    // Last entry whose end is at or before enginePos.
    auto it = std::upper_bound(m_escapes.cbegin(), m_escapes.cend(), enginePos,
                               [](int p, const std::pair<int, int>& e) { return p < e.first; });
    if (it == m_escapes.cbegin())
        return enginePos;
    // Example: "ab", a 4-character sequence, then "cd" gives the entry (6, 4). Engine offset 6,
    // the 'c', maps to 2, while offset 3, inside the sequence, stays 3.
    return enginePos - std::prev(it)->second;
}
