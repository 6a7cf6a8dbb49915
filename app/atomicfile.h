#pragma once
// Replaces a file so that a power cut leaves either the old or the new
// content, never a torn one: temporary file in the same folder, fsync,
// rename over the old one, fsync the folder.
#include <string>

bool writeFileAtomically(const std::string& path, const std::string& content);
