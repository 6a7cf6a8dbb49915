// Input text: escape sequences, spelling, and cutting into chunks.
#include "ve_internal.h"

#include <cstring>

namespace ve {

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

// Bytes of the UTF-8 sequence starting with lead byte c (1 for stray bytes).
size_t sequenceLength(unsigned char c)
{
    // Lead bytes 0xF0–0xF7 give 4, 0xE0–0xEF give 3 and 0xC0–0xDF give 2; any other byte gives 1
    // and is copied alone.
    if (c >= 0xF0 && c < 0xF8)
        return 4;
    if (c >= 0xE0)
        return c < 0xF0 ? 3 : 1;
    if (c >= 0xC0)
        return 2;
    return 1;
}

bool isContinuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

} // namespace

// origin[k] holds the input index of the byte that produced clean[k]; the extra capacity allows
// for the spaces that spell mode adds.
PreparedText prepareText(const char* text, size_t length)
{
    PreparedText out;
    out.clean.reserve(length + length / 4);
    out.origin.reserve(length + length / 4);
    auto emit = [&](char c, size_t from) {
        out.clean.push_back(c);
        out.origin.push_back(static_cast<uint32_t>(from));
    };
    bool spell = false;
    size_t i = 0;
    while (i < length) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // ESC \directive\ switches the text mode; it is not spoken.
        if (c == 0x1B && i + 1 < length && text[i + 1] == '\\') {
            size_t end = i + 2;
            while (end < length && text[end] != '\\' && text[end] != 0x1B)
                ++end;
            // Only a closed, non-empty directive is consumed; otherwise the ESC becomes a space
            // below. Unknown directives still leave one space.
            if (end < length && text[end] == '\\' && end > i + 2) {
                const std::string directive(text + i + 2, end - i - 2);
                if (directive == "tn=spell")
                    spell = true;
                else if (directive == "tn=normal")
                    spell = false;
                emit(' ', i);
                i = end + 1;
                continue;
            }
        }
        // Newlines are kept for splitChunks; other control bytes and DEL each become a space.
        if (c == '\n') {
            emit('\n', i);
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0x7F) {
            emit(' ', i);
            ++i;
            continue;
        }
        // The length is clipped at the input end and at the first non-continuation byte, so 0xE2
        // followed by 'a' copies only 0xE2.
        size_t n = sequenceLength(c);
        if (i + n > length)
            n = length - i;
        for (size_t k = 1; k < n; ++k)
            if (!isContinuation(static_cast<unsigned char>(text[i + k]))) {
                n = k;
                break;
            }
        for (size_t k = 0; k < n; ++k)
            emit(text[i + k], i + k);
        // Spell mode puts a space after each character; that space maps to the character's last
        // byte.
        if (spell && c != ' ')
            emit(' ', i + n - 1);
        i += n;
    }
    return out;
}

// Returns [start, end) ranges into clean, each at most maxBytes long and each starting on a
// non-whitespace byte.
std::vector<std::pair<size_t, size_t>> splitChunks(const std::string& clean, size_t maxBytes)
{
    std::vector<std::pair<size_t, size_t>> chunks;
    const size_t n = clean.size();
    if (maxBytes < 8)
        maxBytes = 8;
    size_t pos = 0;
    while (pos < n) {
        while (pos < n && isSpace(clean[pos]))
            ++pos;
        if (pos >= n)
            break;
        const size_t limit = pos + maxBytes < n ? pos + maxBytes : n;
        size_t end = 0;
        for (size_t i = pos; i < limit; ++i) {
            const char c = clean[i];
            if (c == '\n') {
                end = i;
                break;
            }
            // Punctuation counts only before whitespace or at the end, so "3.5" stays whole.
            if ((c == '.' || c == '!' || c == '?' || c == ';' || c == ':') && (i + 1 >= n || isSpace(clean[i + 1]))) {
                end = i + 1;
                break;
            }
        }
        if (end == 0) {
            if (limit == n) {
                end = n;
            } else {
                // Otherwise the chunk ends at the last space: with maxBytes 8, "hello world" backs
                // up from index 8 to the space at 5, giving [0, 5).
                end = limit;
                while (end > pos && !isSpace(clean[end]))
                    --end;
                if (end == pos) { // one long word: cut it, but not inside a character
                    // Backs up off continuation bytes so the cut falls before a character's lead
                    // byte; stopping at pos + 1 keeps the chunk non-empty.
                    end = limit;
                    while (end > pos + 1 && isContinuation(static_cast<unsigned char>(clean[end])))
                        --end;
                }
            }
        }
        chunks.emplace_back(pos, end);
        pos = end;
    }
    return chunks;
}

} // namespace ve
