/*
 * Appends the version number and the build date and time to the version file, so earlier records
 * stay.
 */
#include "version.h"

#include "paths.h"

#include <cstdio>

void writeVersionToTmp()
{
    const std::string file = nelvo::path(nelvo::paths::kVersionFile);
    if (FILE* f = std::fopen(file.c_str(), "a")) {
        std::fprintf(f, "Nelvo Version: %s\nBuild: %s - %s\n", kNelvoVersion, __DATE__, __TIME__);
        std::fclose(f);
    }
}
