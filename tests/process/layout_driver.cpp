// The arena record as a program outside the library sees it: read through
// the exported __qx_sarena at literal byte offsets, never through the
// library's own header, so that the header and the record cannot move
// together unnoticed.  Run with the MALLOC_CONFIG of layout.cmake.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>

extern "C" unsigned char *__qx_sarena;
extern "C" void *_malloc(uint64_t n);
extern "C" void _free(void *p);
extern "C" int _recycle(void);

namespace {

const unsigned char *A;
int fails;

uint64_t at(unsigned off, unsigned width) {
    uint64_t v = 0;
    std::memcpy(&v, A + off, width);  // little-endian: the low bytes
    return v;
}
uint64_t word(unsigned off) { return at(off, 8); }

void expect(const char *field, unsigned off, uint64_t got, uint64_t want) {
    if (got == want) return;
    std::printf("%s at %u: %llu (0x%llx), expected %llu\n", field, off, (unsigned long long)got,
                (unsigned long long)got, (unsigned long long)want);
    fails++;
}

// Configuration record at 264; offsets inside it as the configuration
// table gives them.
const unsigned CFG = 264;

}  // namespace

int main() {
    A = __qx_sarena;
    char *p = (char *)_malloc(100);  // creates the arena; a general block (row 2 promotes after 10)
    char *q = (char *)_malloc(300);
    _free(q);
    if (!p) return 2;

    // Field, offset, width, value after MALLOC_CONFIG=2:qx_asizshft=4:qx_zeromalloc=0:qx_maxsrch=77:
    // qx_abort_badfree=2:qx_valclronfree=9.
    struct {
        const char *field;
        unsigned off, width;
        uint64_t want;
    } fixed[] = {
        {"qx_inuseclass", 0, 1, 1},
        {"qx_endclass", 1, 1, 3},
        {"qx_fastok", 2, 1, 1},
        {"qx_inited", 192, 1, 1},
        {"qx_sbrkset", 193, 1, 1},
        {"qx_recypend", 194, 1, 0},
        {"qx_alignclass", 195, 1, 5},
        {"qx_pagesz", 208, 8, uint64_t(sysconf(_SC_PAGESIZE))},
        {"qx_mapuser", 216, 8, 0},
        {"qx_cfgloaded", 240, 1, 1},
        {"qx_grain", 248, 8, 16},
        {"qx_maxfast", 256, 8, 16 * 33 - 8},
        {"qx_config.qx_ntopromo", CFG + 0, 4, 10},
        {"qx_config.qx_asizshft", CFG + 4, 4, 4},
        {"qx_config.qx_nqalist", CFG + 8, 8, 33},
        {"qx_config.qx_qblkmult", CFG + 40, 8, 256},
        {"qx_config.qx_nszmult", CFG + 48, 8, 16},
        {"qx_config.qx_xf[2].qx_flindx", CFG + 88, 8, 109},
        {"qx_config.qx_zeromalloc", CFG + 104, 8, 0},
        {"qx_config.qx_maxsrch", CFG + 112, 8, 77},
        {"qx_config.qx_brkmult", CFG + 120, 8, 16384},
        {"qx_config.qx_gcthresh", CFG + 136, 8, 1048576},
        {"qx_config.qx_reallthrsh", CFG + 160, 8, 128},
        {"qx_config.qx_nunmaplists", CFG + 168, 8, 8},
        {"qx_config.qx_abort_badfree", CFG + 224, 8, 2},
        {"qx_config.qx_clronfree", CFG + 232, 1, 0},
        {"qx_config.qx_valclronfree", CFG + 233, 1, 9},
    };
    for (auto &f : fixed) expect(f.field, f.off, at(f.off, f.width), f.want);

    // The pointers and counters, by what they must designate.
    uint64_t arena = uint64_t(A), base = word(8), flist = word(16), lastblk = word(80), firstblk = word(88);
    expect("qx_flist", 16, flist, base + (33 + 1) * 16);
    expect("qx_firstblk (above the 110 list headers)", 88, firstblk + 16 >= flist + 110 * 48, 1);
    expect("qx_firstblk (on the grain)", 88, (firstblk + 16) % 16, 0);
    expect("qx_lastblk's size", 80, *(const uint64_t *)lastblk, 1);
    expect("qx_lastblk's owner", 80, *(const uint64_t *)(lastblk + 8), arena + 1);
    expect("qx_heapend", 72, word(72), lastblk + 16);
    expect("qx_nbheap (whole growth requests)", 56, word(56) && word(56) % 16384 == 0, 1);
    expect("qx_sbrkfn", 64, word(64) != 0, 1);
    expect("qx_resvp", 200, uint64_t(int64_t(*(const int32_t *)word(200))), uint64_t(-1));
    expect("qx_unmaplist before recycle", 184, word(184), 0);
    // A block of 100 bytes in use (with whatever the C library holds), one
    // of 300 freed.
    uint64_t psize = *(const uint64_t *)(p - 16);
    expect("owner word of a general block", 0, *(const uint64_t *)(p - 8), arena);
    expect("qx_nballoc - qx_nbfreed", 32, word(32) - word(24) >= psize, 1);
    expect("qx_nbfreed", 24, word(24) >= 316, 1);

    _recycle();
    expect("qx_recyhold.qx_class", 136, at(136, 1), 2);
    expect("qx_recyhold.qx_arenap", 136 + 40, word(136 + 40), arena);
    expect("qx_unmaplist after recycle", 184, word(184) != 0, 1);
    _free(p);
    if (fails) return 1;
    std::printf("layout ok\n");
    return 0;
}
