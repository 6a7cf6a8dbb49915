#pragma once

// Appends this program's two-line version record to the (prefixed)
// "/tmp/nelvo_version.txt"; silently does nothing when it cannot.
void writeVersionToTmp();

inline constexpr const char* kNelvoVersion = "1.30";
