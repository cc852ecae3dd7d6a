/*
 * qx_unwind.cpp - the profiler's stack walk (x86_64), from the loaded
 * objects' unwind tables, without allocating.
 *
 * A frame's rule says where its caller's registers are: the canonical frame
 * address (CFA: the stack pointer before the call) as rsp or rbp plus an
 * offset, the return address at CFA-8, and rbp kept, saved at CFA+n, or
 * lost.  That is all the compilers' tables use outside signal frames and
 * hand-written stack switches, and all this walk follows.  The rule of a
 * return address is found in its object's binary-search table
 * (PT_GNU_EH_FRAME) and its FDE's CFA program, run up to the address; it is
 * then kept in a small table shared by every thread (qx_uwtab), so that a
 * stack seen before costs a lookup per frame.
 *
 * Where a frame cannot be followed (no object, no table or no FDE for its
 * address, a CFA or return-address rule given by an expression, a signal
 * frame, a CFA outside the stack) the stack stops there: what was captured
 * is kept, and no other unwinder is loaded.  The outermost frames mark the
 * end with an undefined return address.
 *
 * Invariants:
 *  - nothing here allocates, takes a lock of the allocator, or writes
 *    outside its own tables;
 *  - every stack read lies between the walk's first stack pointer and the
 *    top of the thread's stack (qx_os_stacktop; unknown: the end of the
 *    first page), and every CFA lies above the last: a wrong rule ends the
 *    walk, it never reads unmapped memory;
 *  - every read of an object's tables lies inside one of its readable
 *    loaded segments, as the object list records them (qx_uwobj);
 *  - the object list is read and rebuilt only inside the C library's
 *    object iteration (qx_os_objects), whose lock serialises its callbacks:
 *    a walk that needs a rule it has not cached goes on from that frame
 *    inside the iteration, which also keeps the objects from being unloaded
 *    while their tables are read.  The list is rebuilt when the loader's
 *    counts of objects added and removed have moved;
 *  - a cached rule carries the count of objects removed when it was made:
 *    once an unload is seen, rules from before it are found no more.  An
 *    entry is two words (the address xor the rule, and the rule), so a
 *    reader that sees half of another thread's store finds no match.
 */
#include <elf.h>
#include <link.h>
#include <stddef.h>
#include <string.h>

#include "qx_platform.h"
#include "qx_records.h"

extern "C" {

/* DWARF register numbers of x86_64. */
#define QX_UW_RBP 6
#define QX_UW_RSP 7

#define QX_UW_NOBJ 512 /* objects the list holds                        */
#define QX_UW_NSEG 8   /* readable segments kept per object             */
#define QX_UW_STATES 8 /* depth of the CFA programs' remembered states  */

/* ------------------------------------------------------------------------
 * The loaded objects.
 * ------------------------------------------------------------------------ */

typedef struct qx_uwobj_t {
    uintptr_t lo, hi; /* the span of its loaded segments */
    uintptr_t hdr;    /* its binary-search table (0: none) */
    uint32_t nseg;
    uintptr_t seg[QX_UW_NSEG][2]; /* readable segments [start, end) */
} qx_uwobj_t;

static struct {
    uint64_t adds, subs; /* the loader's counts when the list was built */
    uint32_t n;          /* objects, sorted by lo                        */
    qx_uwobj_t obj[QX_UW_NOBJ];
} qx_uwobjs;

/* The count of objects removed, as the walks last saw it: the generation
 * of the cached rules. */
static uint64_t qx_uwsubs;

static uint64_t qx_uwwhy[QX_UW_NWHY];

/* 1 when [p, p + n) lies inside one readable segment of o. */
static int qx_uwin(const qx_uwobj_t *o, uintptr_t p, uint64_t n) {
    for (uint32_t i = 0; i < o->nseg; i++)
        if (p >= o->seg[i][0] && p < o->seg[i][1] && n <= o->seg[i][1] - p) return 1;
    return 0;
}

/* The end of the readable segment of o holding p (0: none). */
static uintptr_t qx_uwsegend(const qx_uwobj_t *o, uintptr_t p) {
    for (uint32_t i = 0; i < o->nseg; i++)
        if (p >= o->seg[i][0] && p < o->seg[i][1]) return o->seg[i][1];
    return 0;
}

static void qx_uwadd(const struct dl_phdr_info *info) {
    if (qx_uwobjs.n == QX_UW_NOBJ) return;
    qx_uwobj_t o;
    memset(&o, 0, sizeof o);
    o.lo = UINTPTR_MAX;
    uintptr_t eh = 0;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
        uintptr_t s = info->dlpi_addr + ph->p_vaddr, e = s + ph->p_memsz;
        if (ph->p_type == PT_GNU_EH_FRAME) eh = s;
        if (ph->p_type != PT_LOAD || !ph->p_memsz) continue;
        if (s < o.lo) o.lo = s;
        if (e > o.hi) o.hi = e;
        if ((ph->p_flags & PF_R) && o.nseg < QX_UW_NSEG) o.seg[o.nseg][0] = s, o.seg[o.nseg][1] = e, o.nseg++;
    }
    if (o.lo >= o.hi) return;
    if (eh && qx_uwin(&o, eh, 4)) o.hdr = eh;
    uint32_t i = qx_uwobjs.n;
    while (i > 0 && qx_uwobjs.obj[i - 1].lo > o.lo) {
        qx_uwobjs.obj[i] = qx_uwobjs.obj[i - 1];
        i--;
    }
    qx_uwobjs.obj[i] = o;
    qx_uwobjs.n++;
}

static const qx_uwobj_t *qx_uwobjof(uintptr_t pc) {
    uint32_t lo = 0, hi = qx_uwobjs.n;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        if (qx_uwobjs.obj[mid].lo <= pc)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (!lo) return nullptr;
    const qx_uwobj_t *o = &qx_uwobjs.obj[lo - 1];
    return pc < o->hi ? o : nullptr;
}

/* ------------------------------------------------------------------------
 * Reading the tables: every read bounded by the end of its record.
 * ------------------------------------------------------------------------ */

typedef struct qx_uwrd_t {
    const uint8_t *p, *end;
    int bad;
} qx_uwrd_t;

static uint64_t qx_uwu(qx_uwrd_t *r, int n) {
    if (r->bad || r->end - r->p < n) {
        r->bad = 1;
        return 0;
    }
    uint64_t v = 0;
    memcpy(&v, r->p, size_t(n));
    r->p += n;
    return v;
}

static uint64_t qx_uwuleb(qx_uwrd_t *r) {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
        if (r->bad || r->p >= r->end || shift > 63) {
            r->bad = 1;
            return 0;
        }
        uint8_t b = *r->p++;
        v |= uint64_t(b & 0x7f) << shift;
        if (!(b & 0x80)) return v;
    }
}

static int64_t qx_uwsleb(qx_uwrd_t *r) {
    uint64_t v = 0;
    int shift = 0;
    for (;; shift += 7) {
        if (r->bad || r->p >= r->end || shift > 63) {
            r->bad = 1;
            return 0;
        }
        uint8_t b = *r->p++;
        v |= uint64_t(b & 0x7f) << shift;
        if (!(b & 0x80)) {
            shift += 7;
            if (shift < 64 && (b & 0x40)) v |= ~uint64_t(0) << shift;
            return int64_t(v);
        }
    }
}

static void qx_uwskip(qx_uwrd_t *r, uint64_t n) {
    if (r->bad || n > uint64_t(r->end - r->p))
        r->bad = 1;
    else
        r->p += n;
}

/* A pointer in encoding enc (the forms compilers emit: absolute, or
 * relative to the field or to datarel); the indirect flag is left to the
 * caller. */
static uint64_t qx_uwptr(qx_uwrd_t *r, uint8_t enc, uintptr_t datarel) {
    uintptr_t at = (uintptr_t)r->p;
    uint64_t v;
    switch (enc & 0x0f) {
    case 0x00:
        v = qx_uwu(r, 8);
        break;
    case 0x01:
        v = qx_uwuleb(r);
        break;
    case 0x02:
        v = qx_uwu(r, 2);
        break;
    case 0x03:
        v = qx_uwu(r, 4);
        break;
    case 0x04:
        v = qx_uwu(r, 8);
        break;
    case 0x09:
        v = uint64_t(qx_uwsleb(r));
        break;
    case 0x0a:
        v = uint64_t(int64_t(int16_t(qx_uwu(r, 2))));
        break;
    case 0x0b:
        v = uint64_t(int64_t(int32_t(qx_uwu(r, 4))));
        break;
    case 0x0c:
        v = qx_uwu(r, 8);
        break;
    default:
        r->bad = 1;
        return 0;
    }
    switch (enc & 0x70) {
    case 0x00:
        break;
    case 0x10:
        v += at;
        break;
    case 0x30:
        v += datarel;
        break;
    default:
        r->bad = 1;
        return 0;
    }
    return v;
}

/* ------------------------------------------------------------------------
 * Rules.
 * ------------------------------------------------------------------------ */

/* A rule in one word: the CFA's offset (bits 0-31), rbp's save offset from
 * the CFA (32-47), rbp's kind (48-49), the CFA on rbp (50), what the frame
 * is (51-53), the generation (56-63).  Never 0. */
#define QX_UWR_SAME 0u
#define QX_UWR_SAVED 1u
#define QX_UWR_LOST 2u

typedef struct qx_uwrule_t {
    int32_t cfaoff;
    int16_t rbpoff;
    uint8_t rbp;   /* QX_UWR_* */
    uint8_t onrbp; /* the CFA is rbp + cfaoff (else rsp + cfaoff) */
    uint8_t kind;  /* 0 a frame to follow, else 1 + the reason the walk stops there (QX_UW_*) */
} qx_uwrule_t;

QX_INLINE uint64_t qx_uwpack(const qx_uwrule_t *r, uint64_t gen) {
    return uint64_t(uint32_t(r->cfaoff)) | uint64_t(uint16_t(r->rbpoff)) << 32 | uint64_t(r->rbp & 3) << 48 |
           uint64_t(r->onrbp & 1) << 50 | uint64_t((r->kind & 7) + 1) << 51 | (gen & 0xff) << 56;
}

QX_INLINE void qx_uwunpack(uint64_t w, qx_uwrule_t *r) {
    r->cfaoff = int32_t(uint32_t(w));
    r->rbpoff = int16_t(uint16_t(w >> 32));
    r->rbp = uint8_t(w >> 48 & 3);
    r->onrbp = uint8_t(w >> 50 & 1);
    r->kind = uint8_t((w >> 51 & 7) - 1);
}

typedef struct qx_uwslot_t {
    uint64_t x; /* the address xor the rule */
    uint64_t r; /* the rule, 0: empty */
} qx_uwslot_t;

/* The cache grows with the addresses kept: from a page of its own to 2^12
 * entries (64 KiB), doubling once half of it is taken.  The table in use is
 * qx_uwtab (its address with the log2 of its entries in the low bits; 0:
 * the first one, qx_uwcache0).  Only the walks inside the object iteration
 * store, one at a time; readers may still look at a table replaced, so
 * one in a mapping of its own is not unmapped but has its pages dropped:
 * it reads as zeros, empty. */
#define QX_UW_BITS0 8
#define QX_UW_BITSMAX 12
static qx_uwslot_t qx_uwcache0[1 << QX_UW_BITS0] __attribute__((aligned(4096)));
static uintptr_t qx_uwtab;
static uint32_t qx_uwkept; /* entries stored in the table in use */

QX_INLINE qx_uwslot_t *qx_uwslots(uintptr_t tab, uint32_t *bits) {
    if (!tab) {
        *bits = QX_UW_BITS0;
        return qx_uwcache0;
    }
    *bits = uint32_t(tab & 63);
    return (qx_uwslot_t *)(tab & ~uintptr_t(63));
}

QX_INLINE uint64_t qx_uwhash(uintptr_t key, uint32_t bits) {
    return (uint64_t(key) * 0x9e3779b97f4a7c15ull) >> (64 - bits);
}

static int qx_uwcached(uintptr_t key, qx_uwrule_t *out) {
    uint32_t bits;
    qx_uwslot_t *s = qx_uwslots(__atomic_load_n(&qx_uwtab, __ATOMIC_ACQUIRE), &bits);
    s += qx_uwhash(key, bits);
    uint64_t r = __atomic_load_n(&s->r, __ATOMIC_RELAXED), x = __atomic_load_n(&s->x, __ATOMIC_RELAXED);
    if (!r || (x ^ r) != key || (r >> 56) != (__atomic_load_n(&qx_uwsubs, __ATOMIC_RELAXED) & 0xff)) return 0;
    qx_uwunpack(r, out);
    return 1;
}

static void qx_uwput(qx_uwslot_t *tab, uint32_t bits, uintptr_t key, uint64_t r) {
    qx_uwslot_t *s = tab + qx_uwhash(key, bits);
    if (!__atomic_load_n(&s->r, __ATOMIC_RELAXED)) qx_uwkept++;
    __atomic_store_n(&s->r, r, __ATOMIC_RELAXED);
    __atomic_store_n(&s->x, key ^ r, __ATOMIC_RELAXED);
}

/* Inside the object iteration only. */
static void qx_uwkeep(uintptr_t key, const qx_uwrule_t *rule) {
    uint32_t bits;
    uintptr_t tab = __atomic_load_n(&qx_uwtab, __ATOMIC_RELAXED);
    qx_uwslot_t *s = qx_uwslots(tab, &bits);
    if (qx_uwkept >= (1u << bits) / 2 && bits < QX_UW_BITSMAX) {
        uint64_t len = uint64_t(sizeof(qx_uwslot_t)) << (bits + 1);
        void *m = qx_os_mapmem(len);
        if (m) {
            qx_uwslot_t *n = (qx_uwslot_t *)m;
            qx_uwkept = 0;
            for (uint32_t i = 0; i < (1u << bits); i++)
                if (s[i].r) qx_uwput(n, bits + 1, s[i].x ^ s[i].r, s[i].r);
            __atomic_store_n(&qx_uwtab, (uintptr_t)m | (bits + 1), __ATOMIC_RELEASE);
            if (tab) qx_os_release(s, uint64_t(sizeof(qx_uwslot_t)) << bits);
            s = n;
            bits++;
        }
    }
    qx_uwput(s, bits, key, qx_uwpack(rule, __atomic_load_n(&qx_uwsubs, __ATOMIC_RELAXED)));
}

/* The state of a CFA program: the CFA and the rules of rbp and the return
 * address. */
typedef struct qx_uwstate_t {
    int64_t cfaoff;
    int64_t rbpoff, raoff;
    uint8_t cfareg; /* a register number, or 0xff: an expression */
    uint8_t rbp;    /* QX_UWR_* */
    uint8_t ra;     /* QX_UWR_SAVED (at raoff), QX_UWR_SAME (undefined: the end), QX_UWR_LOST */
} qx_uwstate_t;

typedef struct qx_uwcie_t {
    const uint8_t *insns, *end;
    uint64_t codealign;
    int64_t dataalign;
    uint64_t rareg;
    uint8_t fdeenc, zaug, signal;
} qx_uwcie_t;

/* A register's rule changed: only rbp's and the return address's matter. */
static void qx_uwsetreg(qx_uwstate_t *st, uint64_t reg, uint8_t kind, int64_t off, uint64_t rareg) {
    if (reg == QX_UW_RBP) {
        st->rbp = kind;
        st->rbpoff = off;
    } else if (reg == rareg) {
        st->ra = kind;
        st->raoff = off;
    }
}

/* Runs the program [p, end) while the location stays at or below target
 * (loc, the location reached, kept by the caller); init: the state after
 * the CIE's program, for restore.  0 on a malformed or unsupported one. */
static int qx_uwrun(const qx_uwcie_t *c, const uint8_t *p, const uint8_t *end, uintptr_t *loc, uintptr_t target,
                    qx_uwstate_t *st, const qx_uwstate_t *init) {
    qx_uwrd_t r = {p, end, 0};
    qx_uwstate_t saved[QX_UW_STATES];
    int nsaved = 0;
    while (r.p < r.end && !r.bad) {
        uint8_t op = *r.p++;
        uint64_t reg, delta = 0;
        int64_t off;
        switch (op >> 6) {
        case 1:
            delta = op & 0x3f;
            goto advance;
        case 2:
            qx_uwsetreg(st, op & 0x3f, QX_UWR_SAVED, int64_t(qx_uwuleb(&r)) * c->dataalign, c->rareg);
            continue;
        case 3:
            reg = op & 0x3f;
            if (reg == QX_UW_RBP) st->rbp = init->rbp, st->rbpoff = init->rbpoff;
            if (reg == c->rareg) st->ra = init->ra, st->raoff = init->raoff;
            continue;
        default:
            break;
        }
        switch (op) {
        case 0x00:
            continue; /* nop */
        case 0x01: {  /* set_loc */
            uintptr_t to = qx_uwptr(&r, c->fdeenc, 0);
            if (to > target) return !r.bad;
            *loc = to;
            continue;
        }
        case 0x02:
            delta = qx_uwu(&r, 1);
            goto advance;
        case 0x03:
            delta = qx_uwu(&r, 2);
            goto advance;
        case 0x04:
            delta = qx_uwu(&r, 4);
            goto advance;
        case 0x05: /* offset_extended */
            reg = qx_uwuleb(&r);
            qx_uwsetreg(st, reg, QX_UWR_SAVED, int64_t(qx_uwuleb(&r)) * c->dataalign, c->rareg);
            continue;
        case 0x06: /* restore_extended */
            reg = qx_uwuleb(&r);
            if (reg == QX_UW_RBP) st->rbp = init->rbp, st->rbpoff = init->rbpoff;
            if (reg == c->rareg) st->ra = init->ra, st->raoff = init->raoff;
            continue;
        case 0x07: /* undefined */
            reg = qx_uwuleb(&r);
            qx_uwsetreg(st, reg, reg == c->rareg ? QX_UWR_SAME : QX_UWR_LOST, 0, c->rareg);
            continue;
        case 0x08: /* same_value */
            reg = qx_uwuleb(&r);
            qx_uwsetreg(st, reg, reg == c->rareg ? QX_UWR_LOST : QX_UWR_SAME, 0, c->rareg);
            continue;
        case 0x09: /* register */
            reg = qx_uwuleb(&r);
            qx_uwuleb(&r);
            qx_uwsetreg(st, reg, QX_UWR_LOST, 0, c->rareg);
            continue;
        case 0x0a: /* remember_state */
            if (nsaved == QX_UW_STATES) return 0;
            saved[nsaved++] = *st;
            continue;
        case 0x0b: /* restore_state */
            if (!nsaved) return 0;
            *st = saved[--nsaved];
            continue;
        case 0x0c: /* def_cfa */
            st->cfareg = uint8_t(qx_uwuleb(&r));
            st->cfaoff = int64_t(qx_uwuleb(&r));
            continue;
        case 0x0d:
            st->cfareg = uint8_t(qx_uwuleb(&r));
            continue; /* def_cfa_register */
        case 0x0e:
            st->cfaoff = int64_t(qx_uwuleb(&r));
            continue; /* def_cfa_offset */
        case 0x0f:    /* def_cfa_expression */
            st->cfareg = 0xff;
            qx_uwskip(&r, qx_uwuleb(&r));
            continue;
        case 0x10: /* expression */
        case 0x16: /* val_expression */
            reg = qx_uwuleb(&r);
            qx_uwsetreg(st, reg, QX_UWR_LOST, 0, c->rareg);
            qx_uwskip(&r, qx_uwuleb(&r));
            continue;
        case 0x11: /* offset_extended_sf */
            reg = qx_uwuleb(&r);
            qx_uwsetreg(st, reg, QX_UWR_SAVED, qx_uwsleb(&r) * c->dataalign, c->rareg);
            continue;
        case 0x12: /* def_cfa_sf */
            st->cfareg = uint8_t(qx_uwuleb(&r));
            st->cfaoff = qx_uwsleb(&r) * c->dataalign;
            continue;
        case 0x13:
            st->cfaoff = qx_uwsleb(&r) * c->dataalign;
            continue; /* def_cfa_offset_sf */
        case 0x14:    /* val_offset */
        case 0x15:    /* val_offset_sf */
            reg = qx_uwuleb(&r);
            off = op == 0x14 ? int64_t(qx_uwuleb(&r)) : qx_uwsleb(&r);
            qx_uwsetreg(st, reg, QX_UWR_LOST, off, c->rareg);
            continue;
        case 0x2e:
            qx_uwuleb(&r);
            continue; /* GNU_args_size */
        case 0x2f:    /* GNU_negative_offset_extended */
            reg = qx_uwuleb(&r);
            qx_uwsetreg(st, reg, QX_UWR_SAVED, -int64_t(qx_uwuleb(&r)) * c->dataalign, c->rareg);
            continue;
        default:
            return 0;
        }
    advance:
        if (r.bad) return 0;
        if (delta * c->codealign > target - *loc) return 1;
        *loc += delta * c->codealign;
    }
    return !r.bad;
}

/* The CIE at p in o. */
static int qx_uwcie(const qx_uwobj_t *o, uintptr_t p, qx_uwcie_t *c) {
    if (!qx_uwin(o, p, 8)) return 0;
    uint32_t len;
    memcpy(&len, (const void *)p, 4);
    if (len == 0xffffffffu || len < 8 || !qx_uwin(o, p, 4 + uint64_t(len))) return 0;
    qx_uwrd_t r = {(const uint8_t *)p + 4, (const uint8_t *)p + 4 + len, 0};
    if (qx_uwu(&r, 4) != 0) return 0; /* a CIE's id */
    uint8_t version = uint8_t(qx_uwu(&r, 1));
    if (version != 1 && version != 3) return 0;
    const uint8_t *aug = r.p;
    while (r.p < r.end && *r.p) r.p++;
    if (r.p >= r.end) return 0;
    r.p++;
    memset(c, 0, sizeof *c);
    c->codealign = qx_uwuleb(&r);
    c->dataalign = qx_uwsleb(&r);
    c->rareg = version == 1 ? qx_uwu(&r, 1) : qx_uwuleb(&r);
    const uint8_t *insns = nullptr;
    if (*aug == 'z') {
        c->zaug = 1;
        uint64_t n = qx_uwuleb(&r);
        if (r.bad || n > uint64_t(r.end - r.p)) return 0;
        insns = r.p + n;
        for (const uint8_t *a = aug + 1; *a && !r.bad; a++) {
            if (*a == 'R') {
                c->fdeenc = uint8_t(qx_uwu(&r, 1));
            } else if (*a == 'P') {
                uint8_t enc = uint8_t(qx_uwu(&r, 1));
                qx_uwptr(&r, uint8_t(enc & 0x7f), 0);
            } else if (*a == 'L') {
                qx_uwu(&r, 1);
            } else if (*a == 'S') {
                c->signal = 1;
            } else {
                break; /* the rest is skipped by the augmentation's length */
            }
        }
    } else if (*aug) {
        return 0; /* an augmentation without its length */
    }
    if (r.bad) return 0;
    c->insns = insns ? insns : r.p;
    c->end = r.end;
    return c->insns <= c->end;
}

/* The rule at target (a return address less one, or the walk's own pc) in
 * object o: found from its table, or the reason there is none. */
static void qx_uwfind(const qx_uwobj_t *o, uintptr_t target, qx_uwrule_t *rule) {
    memset(rule, 0, sizeof *rule);
    rule->kind = 1 + QX_UW_NOFDE;
    if (!o->hdr) return;
    /* The table: version 1, the encodings of the frame section's address,
     * of the count and of the entries; the entries sorted by start, each a
     * pair of signed 4-byte offsets from the table. */
    const uint8_t *h = (const uint8_t *)o->hdr;
    uintptr_t send = qx_uwsegend(o, o->hdr);
    qx_uwrd_t r = {h, (const uint8_t *)send, 0};
    if (qx_uwu(&r, 1) != 1) return;
    uint8_t ptrenc = uint8_t(qx_uwu(&r, 1)), cntenc = uint8_t(qx_uwu(&r, 1)), tabenc = uint8_t(qx_uwu(&r, 1));
    if (ptrenc == 0xff || cntenc == 0xff || tabenc != 0x3b) return;
    qx_uwptr(&r, ptrenc, o->hdr);
    uint64_t count = qx_uwptr(&r, cntenc, o->hdr);
    if (r.bad || !count || count > uint64_t(r.end - r.p) / 8) return;
    const uint8_t *tab = r.p;
    uint64_t lo = 0, hi = count;
    while (lo < hi) {
        uint64_t mid = (lo + hi) / 2;
        int32_t start;
        memcpy(&start, tab + mid * 8, 4);
        if (o->hdr + intptr_t(start) <= target)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (!lo) return;
    int32_t fdeoff;
    memcpy(&fdeoff, tab + (lo - 1) * 8 + 4, 4);
    uintptr_t fde = o->hdr + intptr_t(fdeoff);
    if (!qx_uwin(o, fde, 8)) return;
    uint32_t len, cieid;
    memcpy(&len, (const void *)fde, 4);
    memcpy(&cieid, (const void *)(fde + 4), 4);
    if (len == 0xffffffffu || len < 8 || !cieid || !qx_uwin(o, fde, 4 + uint64_t(len))) return;
    qx_uwcie_t c;
    if (!qx_uwcie(o, fde + 4 - cieid, &c)) return;
    qx_uwrd_t f = {(const uint8_t *)fde + 8, (const uint8_t *)fde + 4 + len, 0};
    uintptr_t start = qx_uwptr(&f, c.fdeenc, 0);
    uintptr_t range = qx_uwptr(&f, uint8_t(c.fdeenc & 0x0f), 0);
    if (c.zaug) qx_uwskip(&f, qx_uwuleb(&f));
    if (f.bad || f.p > f.end || target < start || target - start >= range) return;

    rule->kind = 1 + QX_UW_RULE;
    if (c.signal) return;
    qx_uwstate_t init, st;
    memset(&init, 0, sizeof init);
    init.cfareg = QX_UW_RSP;
    init.ra = QX_UWR_LOST;
    uintptr_t loc = start;
    if (!qx_uwrun(&c, c.insns, c.end, &loc, UINTPTR_MAX, &init, &init)) return;
    st = init;
    loc = start;
    if (!qx_uwrun(&c, f.p, f.end, &loc, target, &st, &init)) return;

    /* What the walk follows: the CFA on rsp or rbp, the return address at
     * CFA-8; undefined, the end of the stack. */
    if (st.ra == QX_UWR_SAME) {
        rule->kind = 1 + QX_UW_END;
        return;
    }
    if ((st.cfareg != QX_UW_RSP && st.cfareg != QX_UW_RBP) || st.ra != QX_UWR_SAVED || st.raoff != -8 ||
        st.cfaoff <= 0 || st.cfaoff > INT32_MAX)
        return;
    if (st.rbp == QX_UWR_SAVED && (st.rbpoff >= 0 || st.rbpoff < INT16_MIN)) st.rbp = QX_UWR_LOST;
    rule->kind = 0;
    rule->cfaoff = int32_t(st.cfaoff);
    rule->onrbp = st.cfareg == QX_UW_RBP;
    rule->rbp = st.rbp;
    rule->rbpoff = st.rbp == QX_UWR_SAVED ? int16_t(st.rbpoff) : 0;
}

/* ------------------------------------------------------------------------
 * The walk.
 * ------------------------------------------------------------------------ */

typedef struct qx_uwalk_t {
    uintptr_t pc, sp, fp;
    uintptr_t lo, hi; /* the stack it may read */
    uint8_t fpknown, first;
    int n, max, why;
    void **out;
    uint8_t listed; /* inside the object iteration, the list up to date */
} qx_uwalk_t;

/* One word of the stack at p, or 0 when p is outside what the walk may read. */
__attribute__((no_sanitize_address)) static int qx_uwread(const qx_uwalk_t *w, uintptr_t p, uintptr_t *v) {
    if (p < w->lo || p > w->hi - 8 || p & 7) return 0;
    *v = *(const uintptr_t *)p;
    return 1;
}

/* Goes on while the rules are cached (or, inside the iteration, found);
 * 1 when it stopped for a rule it may not look for outside. */
static int qx_uwstep(qx_uwalk_t *w) {
    while (w->n < w->max) {
        uintptr_t key = w->first ? w->pc : w->pc - 1;
        qx_uwrule_t rule;
        if (!qx_uwcached(key, &rule)) {
            if (!w->listed) return 1;
            const qx_uwobj_t *o = qx_uwobjof(key);
            if (o) {
                qx_uwfind(o, key, &rule);
            } else {
                memset(&rule, 0, sizeof rule);
                rule.kind = 1 + QX_UW_NOFDE;
            }
            qx_uwkeep(key, &rule);
        }
        if (rule.kind) {
            w->why = rule.kind - 1;
            return 0;
        }
        if (rule.onrbp && !w->fpknown) {
            w->why = QX_UW_RULE;
            return 0;
        }
        uintptr_t cfa = (rule.onrbp ? w->fp : w->sp) + uintptr_t(intptr_t(rule.cfaoff)), ra;
        if (cfa <= w->sp || !qx_uwread(w, cfa - 8, &ra)) {
            w->why = QX_UW_STACK;
            return 0;
        }
        if (rule.rbp == QX_UWR_SAVED) {
            if (!qx_uwread(w, cfa + uintptr_t(intptr_t(rule.rbpoff)), &w->fp)) {
                w->why = QX_UW_STACK;
                return 0;
            }
            w->fpknown = 1;
        } else if (rule.rbp == QX_UWR_LOST) {
            w->fpknown = 0;
        }
        w->sp = cfa;
        w->pc = ra;
        w->first = 0;
        if (!ra) {
            w->why = QX_UW_END;
            return 0;
        }
        w->out[w->n++] = (void *)ra;
    }
    w->why = QX_UW_DEPTH;
    return 0;
}

/* Inside the C library's object iteration: the first object tells whether
 * the list is up to date, and the walk goes on; else the list is rebuilt
 * from every object, and the walk looks again once the iteration is over
 * (and the counts are set). */
typedef struct qx_uwiter_t {
    qx_uwalk_t *w;
    uint8_t rebuild, resumed;
    uint64_t adds, subs;
} qx_uwiter_t;

static int qx_uwobjcb(struct dl_phdr_info *info, size_t size, void *ctx) {
    qx_uwiter_t *it = (qx_uwiter_t *)ctx;
    if (it->rebuild) {
        qx_uwadd(info);
        return 0;
    }
    uint64_t adds = 0, subs = 0;
    if (size >= offsetof(struct dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs)
        adds = info->dlpi_adds, subs = info->dlpi_subs;
    if (adds && adds == __atomic_load_n(&qx_uwobjs.adds, __ATOMIC_RELAXED) &&
        subs == __atomic_load_n(&qx_uwobjs.subs, __ATOMIC_RELAXED)) {
        it->resumed = 1;
        it->w->listed = 1;
        qx_uwstep(it->w);
        it->w->listed = 0;
        return 1;
    }
    it->rebuild = 1;
    it->adds = adds, it->subs = subs;
    __atomic_store_n(&qx_uwobjs.adds, 0, __ATOMIC_RELAXED);
    qx_uwobjs.n = 0;
    /* Rules cached before an unload are found no more. */
    __atomic_store_n(&qx_uwsubs, subs, __ATOMIC_RELAXED);
    qx_uwadd(info);
    return 0;
}

/* The walks inside the object iteration, and a fork waiting for them.  The
 * C library's iteration holds the loader's lock, and a child forked while
 * another thread held it would wait for it forever at its first walk.  A
 * fork (qx_unwind_forkhold, before it takes anything else) raises
 * QX_UW_FORKING and waits until no walk is inside; a walk that finds the
 * bit raised does not enter, its stack ends at the frames cached.  No walk
 * ever waits here, so the thread a fork waits for is never held by it. */
#define QX_UW_FORKING 0x80000000u
static uint32_t qx_uwgate;

static int qx_uwenter(void) {
    if (__atomic_add_fetch(&qx_uwgate, 1, __ATOMIC_ACQUIRE) & QX_UW_FORKING) {
        __atomic_sub_fetch(&qx_uwgate, 1, __ATOMIC_RELEASE);
        return 0;
    }
    return 1;
}

static void qx_uwleave(void) { __atomic_sub_fetch(&qx_uwgate, 1, __ATOMIC_RELEASE); }

#ifdef QX_THREADS
void qx_unwind_forkhold(void) {
    __atomic_fetch_or(&qx_uwgate, QX_UW_FORKING, __ATOMIC_ACQ_REL);
    while (__atomic_load_n(&qx_uwgate, __ATOMIC_ACQUIRE) & ~QX_UW_FORKING) qx_os_yield();
}

/* After the fork: the parent lets the walks in again (those that backed off
 * have left); the child has no other thread, so no walk is inside. */
void qx_unwind_forkparent(void) { __atomic_fetch_and(&qx_uwgate, ~QX_UW_FORKING, __ATOMIC_RELEASE); }
void qx_unwind_forkchild(void) { __atomic_store_n(&qx_uwgate, 0, __ATOMIC_RELEASE); }
#endif

__attribute__((noinline)) int qx_unwind(void **out, int max, int *why) {
    qx_uwalk_t w;
    memset(&w, 0, sizeof w);
    __asm__ volatile("leaq 0(%%rip), %0\n\tmovq %%rsp, %1\n\tmovq %%rbp, %2" : "=r"(w.pc), "=r"(w.sp), "=r"(w.fp));
    w.fpknown = 1;
    w.first = 1;
    w.out = out;
    w.max = max;
    w.lo = w.sp;
    w.hi = qx_os_stacktop(w.sp);
    if (!w.hi) w.hi = (w.sp | 4095) + 1;
    if (qx_uwstep(&w)) {
        if (!qx_uwenter()) {
            w.why = QX_UW_NOFDE; /* a fork waits for the walks: the stack ends here */
        } else {
            /* A rule not cached: the walk goes on inside the object iteration
             * (the list rebuilt first when objects came or went). */
            int tries = 0;
            for (; tries < 4; tries++) {
                qx_uwiter_t it;
                memset(&it, 0, sizeof it);
                it.w = &w;
                qx_os_objects(qx_uwobjcb, &it);
                if (it.resumed) break;
                if (!it.rebuild) { /* no object reported */
                    tries = 4;
                    break;
                }
                __atomic_store_n(&qx_uwobjs.subs, it.subs, __ATOMIC_RELAXED);
                __atomic_store_n(&qx_uwobjs.adds, it.adds, __ATOMIC_RELAXED);
            }
            if (tries >= 4) w.why = QX_UW_NOFDE;
            qx_uwleave();
        }
    }
    __atomic_fetch_add(&qx_uwwhy[w.why], 1, __ATOMIC_RELAXED);
    if (why) *why = w.why;
    return w.n;
}

void qx_unwind_counts(uint64_t out[QX_UW_NWHY]) {
    for (int i = 0; i < QX_UW_NWHY; i++) out[i] = __atomic_load_n(&qx_uwwhy[i], __ATOMIC_RELAXED);
}

} /* extern "C" */
