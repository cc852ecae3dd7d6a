// Linked against libQXmalloc: the library serves every allocation of the
// program, the C library's own calls included, and reports on its heap.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "QXmalloc.h"

int main() {
    char *words[1000];
    for (int i = 0; i < 1000; i++) {
        words[i] = static_cast<char *>(std::malloc(16 + i % 200));
        std::snprintf(words[i], 16, "word %d", i);
    }
    char *line = strdup("served by the library");  // the C library's own call
    int ours = __qx_memfrom(words[999]) == __qx_sarena && __qx_memfrom(line) == __qx_sarena;
    struct qx_mallinfo m = qmallinfo();
    for (int i = 0; i < 1000; i++) std::free(words[i]);
    std::free(line);
    malloc_check();
    std::printf("%s: %s, heap %llu bytes\n", __qx_version,
                ours ? "blocks from the library" : "NOT the library's blocks",
                static_cast<unsigned long long>(m.arena));
    return ours && m.arena > 0 ? 0 : 1;
}
