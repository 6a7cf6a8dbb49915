// Refitter: the update daemon, started by the system at boot.
#include "refitter.h"

#include <cstdio>

int main()
{
    // Line by line, so the journal shows each message as it happens.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    nelvo::refitter::Refitter daemon;
    daemon.run();
    return 0;
}
