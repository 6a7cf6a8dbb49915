#pragma once
#include <QMetaType>
#include <cstdint>

// A character, word or sentence of a page; offsets in UTF-16 code units.
struct TextPosition
{
    int32_t position = -1;     // within its paragraph's text
    int32_t pagePosition = -1; // within the page text
    int32_t length = 0;

    TextPosition() = default;
    TextPosition(int32_t pos, int32_t pagePos, int32_t len) : position(pos), pagePosition(pagePos), length(len) {}

    bool isEmpty() const { return position < 0; }
    bool operator==(const TextPosition& o) const
    {
        return position == o.position && pagePosition == o.pagePosition && length == o.length;
    }
    bool operator!=(const TextPosition& o) const { return !(*this == o); }
};

Q_DECLARE_METATYPE(TextPosition)
