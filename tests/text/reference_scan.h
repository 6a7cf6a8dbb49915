#pragma once
// The position tables computed the plain way, from scratch with the regular
// expressions that define them, to check the incremental tables against.
#include "textposition.h"

#include <QString>
#include <vector>

struct ReferenceTables
{
    std::vector<TextPosition> chars, words, sentences;
};

ReferenceTables referenceTables(const QString& text, int paragraphPosition);
