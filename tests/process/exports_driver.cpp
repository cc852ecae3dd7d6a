// Smallest program on the library: the library answers its allocations.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "QXmalloc.h"

extern "C" const char __qx_version[];

int main(int argc, char **argv) {
    const char *what = argc > 1 ? argv[1] : "version";
    if (!std::strcmp(what, "version")) {
        std::printf("%s\n", __qx_version);
        return 0;
    }
    return 2;
}
