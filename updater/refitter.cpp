// The update daemon; its loop arrives with its own work.
#include <cstdio>

int main()
{
    std::fprintf(stderr, "Refitter: not built yet\n");
    return 1;
}
