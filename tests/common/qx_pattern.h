/*
 * qx_pattern.h - what the drivers write into their blocks and the random
 * numbers they draw.
 *
 * A block carries a pattern derived from a tag of its own: every 8-byte word
 * differs from its neighbours and from the same word of any other tag, so
 * a byte written by a neighbour's overrun, a block handed out twice or a
 * resize that kept the wrong bytes shows at the first byte that differs.
 * The pattern depends only on the tag and the offset, so a block that
 * moves (realloc) keeps comparing against the same bytes.
 *
 * The generator is xorshift64: a fixed sequence from a non-zero seed, the
 * same on every run, so a failing seed can be run again.
 */
#ifndef QX_PATTERN_H
#define QX_PATTERN_H

#include <stdint.h>

typedef uint64_t qx_patunit_t __attribute__((may_alias, aligned(1)));

/* Word i (offset 8 i) of the pattern of tag. */
static inline uint64_t qx_patword(uint64_t tag, uint64_t i) {
    uint64_t z = tag + i * 0x9E3779B97F4A7C15ull;
    return z ^ (z >> 29);
}

/* Byte i of the pattern of tag. */
static inline unsigned char qx_patbyte(uint64_t tag, uint64_t i) {
    return (unsigned char)(qx_patword(tag, i >> 3) >> ((i & 7) * 8));
}

/* Fill bytes [from, to) of p with the pattern of tag. */
static inline void qx_fill(void *p, uint64_t from, uint64_t to, uint64_t tag) {
    unsigned char *c = (unsigned char *)p;
    uint64_t i = from;
    while (i < to && (i & 7)) {
        c[i] = qx_patbyte(tag, i);
        i++;
    }
    for (; i + 8 <= to; i += 8) *(qx_patunit_t *)(c + i) = qx_patword(tag, i >> 3);
    for (; i < to; i++) c[i] = qx_patbyte(tag, i);
}

/* True when bytes [from, to) of p carry the pattern of tag; otherwise
 * false with *bad at the first byte that differs. */
static inline bool qx_same(const void *p, uint64_t from, uint64_t to, uint64_t tag, uint64_t *bad) {
    const unsigned char *c = (const unsigned char *)p;
    for (uint64_t i = from; i < to; i++) {
        if ((i & 7) == 0 && i + 8 <= to && *(const qx_patunit_t *)(c + i) == qx_patword(tag, i >> 3)) {
            i += 7;
            continue;
        }
        if (c[i] != qx_patbyte(tag, i)) {
            *bad = i;
            return false;
        }
    }
    return true;
}

/* xorshift64 over *s, which must not be 0. */
static inline uint64_t qx_xorshift(uint64_t *s) {
    uint64_t x = *s;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return *s = x;
}

/* The generator as a value a thread keeps for itself. */
struct qx_rng_t {
    uint64_t s;
    uint64_t next() { return qx_xorshift(&s); }
    uint64_t below(uint64_t n) { return next() % n; }
};

#endif
