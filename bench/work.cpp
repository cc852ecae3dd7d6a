/*
 * qxb_work - workload benchmarks that stand for real programs.  Every
 * allocation goes through malloc/calloc/realloc/free, so a preloaded
 * allocator serves all of it.
 *
 *     qxb_work NAME [SCALE]      runs one workload, prints "NAME checksum"
 *     qxb_work list              prints the names
 *
 * SCALE (default 1) multiplies the amount of work.  The checksum depends
 * only on the data the workload computed, never on addresses, so every
 * allocator must print the same one: a wrong allocator fails instead of
 * looking fast.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "bench_common.h"

namespace {

[[noreturn]] void oom(size_t n) {
    fprintf(stderr, "qxb_work: allocation of %zu bytes failed\n", n);
    exit(3);
}

void *xmalloc(size_t n) {
    void *p = malloc(n);
    if (!p) oom(n);
    return p;
}

void *xrealloc(void *q, size_t n) {
    void *p = realloc(q, n);
    if (!p) oom(n);
    return p;
}

/* ---- tree: build and tear down binary search trees of small nodes ---- */
struct TNode {
    TNode *left, *right;
    uint64_t key;
    uint32_t plen;
    unsigned char payload[]; /* 0..40 bytes */
};

uint64_t tree_sum(const TNode *t, uint64_t h, unsigned depth) {
    /* iterative enough for random trees: recursion depth stays ~2 log n */
    while (t) {
        h = tree_sum(t->left, h, depth + 1);
        h = qxb_mix(h, t->key);
        h = qxb_fold(t->payload, t->plen, h);
        t = t->right;
    }
    return h;
}

void tree_free(TNode *t) {
    while (t) {
        tree_free(t->left);
        TNode *r = t->right;
        free(t);
        t = r;
    }
}

uint64_t w_tree(long scale) {
    qxb_rng r{42};
    uint64_t h = 0;
    for (long round = 0; round < 12 * scale; round++) {
        TNode *root = nullptr;
        long n = 60000;
        for (long i = 0; i < n; i++) {
            uint64_t key = qxb_next(&r) >> 20;
            uint32_t plen = (uint32_t)qxb_range(&r, 0, 40);
            TNode **at = &root;
            while (*at) at = key < (*at)->key ? &(*at)->left : &(*at)->right;
            TNode *t = (TNode *)xmalloc(sizeof(TNode) + plen);
            t->left = t->right = nullptr;
            t->key = key;
            t->plen = plen;
            qxb_fill(t->payload, plen, key);
            *at = t;
        }
        h = tree_sum(root, h, 0);
        tree_free(root);
    }
    return h;
}

/* ---- list: a doubly linked list whose nodes are replaced at random ---- */
struct LNode {
    LNode *prev, *next;
    uint32_t value, len;
    unsigned char data[];
};

uint64_t w_list(long scale) {
    qxb_rng r{7};
    const unsigned n = 20000;
    LNode **index = (LNode **)xmalloc(n * sizeof(LNode *));
    LNode head{&head, &head, 0, 0};
    auto make = [&](uint32_t v) {
        uint32_t len = (uint32_t)qxb_range(&r, 8, 120);
        LNode *x = (LNode *)xmalloc(sizeof(LNode) + len);
        x->value = v;
        x->len = len;
        qxb_fill(x->data, len, v);
        return x;
    };
    auto insert_after = [](LNode *at, LNode *x) {
        x->prev = at;
        x->next = at->next;
        at->next->prev = x;
        at->next = x;
    };
    for (unsigned i = 0; i < n; i++) {
        index[i] = make(i);
        insert_after(head.prev, index[i]);
    }
    for (long step = 0; step < 3000000 * scale; step++) {
        unsigned i = (unsigned)(qxb_next(&r) % n);
        unsigned j = (unsigned)(qxb_next(&r) % n);
        LNode *x = index[i];
        x->prev->next = x->next;
        x->next->prev = x->prev;
        uint32_t v = x->value * 2654435761u + (uint32_t)step;
        free(x);
        LNode *y = make(v);
        LNode *at = i == j ? &head : index[j];
        insert_after(at, y);
        index[i] = y;
    }
    uint64_t h = 0;
    for (LNode *x = head.next; x != &head;) {
        h = qxb_mix(h, x->value);
        h = qxb_fold(x->data, x->len, h);
        LNode *nx = x->next;
        free(x);
        x = nx;
    }
    free(index);
    return h;
}

/* ---- mixed: a long-lived core and a stream of short-lived objects ---- */
size_t mixed_size(qxb_rng *r) {
    uint64_t u = qxb_next(r) % 100;
    if (u < 60) return qxb_range(r, 8, 64);
    if (u < 90) return qxb_range(r, 65, 512);
    if (u < 99) return qxb_range(r, 513, 8192);
    return qxb_range(r, 8193, 100000);
}

uint64_t w_mixed(long scale) {
    qxb_rng r{99};
    const unsigned ncore = 40000, nring = 4096;
    struct Obj {
        unsigned char *p;
        uint32_t n;
    };
    Obj *core = (Obj *)xmalloc(ncore * sizeof(Obj));
    Obj *ring = (Obj *)calloc(nring, sizeof(Obj));
    if (!ring) oom(nring * sizeof(Obj));
    uint64_t h = 0;
    auto make = [&](uint64_t tag) {
        Obj o;
        o.n = (uint32_t)mixed_size(&r);
        o.p = (unsigned char *)xmalloc(o.n);
        o.p[0] = (unsigned char)tag;
        o.p[o.n - 1] = (unsigned char)(tag >> 8);
        return o;
    };
    auto drop = [&](Obj &o) {
        if (o.p) {
            h = qxb_mix(h, o.p[0] + 256u * o.p[o.n - 1] + o.n);
            free(o.p);
            o.p = nullptr;
        }
    };
    for (unsigned i = 0; i < ncore; i++) core[i] = make(i);
    for (long step = 0; step < 4000000 * scale; step++) {
        /* short-lived: a ring slot chosen with a skew towards recent ones */
        unsigned k = (unsigned)(qxb_next(&r) % 100 < 80 ? qxb_next(&r) % 64 : qxb_next(&r) % nring);
        drop(ring[k]);
        ring[k] = make((uint64_t)step);
        if (step % 64 == 0) { /* now and then the core changes too */
            unsigned c = (unsigned)(qxb_next(&r) % ncore);
            drop(core[c]);
            core[c] = make((uint64_t)step * 3);
        }
    }
    for (unsigned i = 0; i < nring; i++) drop(ring[i]);
    for (unsigned i = 0; i < ncore; i++) drop(core[i]);
    free(ring);
    free(core);
    return h;
}

/* ---- strings: build lines word by word, then split them into tokens ---- */
uint64_t w_strings(long scale) {
    qxb_rng r{2024};
    static const char *const words[] = {
        "alpha", "be",    "gamma",  "delta", "epsilon",           "z",  "eta",     "theta",
        "iota",  "kappa", "lambda", "mu",    "reallylongishword", "xi", "omicron", "pi"};
    uint64_t h = 0;
    for (long round = 0; round < 300 * scale; round++) {
        /* build: a document of lines, each grown by appending words */
        unsigned nlines = 400;
        char **lines = (char **)xmalloc(nlines * sizeof(char *));
        for (unsigned l = 0; l < nlines; l++) {
            size_t cap = 16, len = 0;
            char *s = (char *)xmalloc(cap);
            unsigned nw = (unsigned)qxb_range(&r, 1, 30);
            for (unsigned w = 0; w < nw; w++) {
                const char *word = words[qxb_next(&r) % 16];
                size_t wl = strlen(word);
                if (len + wl + 2 > cap) {
                    cap = cap * 3 / 2 + wl + 2;
                    s = (char *)xrealloc(s, cap);
                }
                memcpy(s + len, word, wl);
                len += wl;
                s[len++] = ' ';
            }
            s[len] = 0;
            lines[l] = s;
        }
        /* split: every token becomes its own string in a growing array */
        size_t ntok = 0, tcap = 64;
        char **tok = (char **)xmalloc(tcap * sizeof(char *));
        for (unsigned l = 0; l < nlines; l++) {
            char *s = lines[l];
            while (*s) {
                char *e = strchr(s, ' ');
                size_t tl = (size_t)(e - s);
                char *t = (char *)xmalloc(tl + 1);
                memcpy(t, s, tl);
                t[tl] = 0;
                if (ntok == tcap) {
                    tcap *= 2;
                    tok = (char **)xrealloc(tok, tcap * sizeof(char *));
                }
                tok[ntok++] = t;
                s = e + 1;
            }
            free(lines[l]);
        }
        free(lines);
        /* join every other token pair and free all */
        for (size_t i = 0; i < ntok; i++) {
            if (i + 1 < ntok && (i & 1) == 0) {
                size_t a = strlen(tok[i]), b = strlen(tok[i + 1]);
                char *j = (char *)xmalloc(a + b + 2);
                memcpy(j, tok[i], a);
                j[a] = '-';
                memcpy(j + a + 1, tok[i + 1], b + 1);
                h = qxb_fold(j, a + b + 1, h);
                free(j);
            }
            free(tok[i]);
        }
        free(tok);
        h = qxb_mix(h, ntok);
    }
    return h;
}

/* ---- hash: a chained hash table of string keys, doubling as it grows ---- */
struct HEntry {
    HEntry *next;
    uint64_t hash;
    uint64_t value;
    char key[];
};

uint64_t hash_str(const char *s) {
    uint64_t h = 1469598103934665603ULL;
    while (*s) h = (h ^ (unsigned char)*s++) * 1099511628211ULL;
    return h;
}

uint64_t w_hash(long scale) {
    qxb_rng r{5};
    uint64_t h = 0;
    for (long round = 0; round < 6 * scale; round++) {
        size_t nb = 8, count = 0;
        HEntry **b = (HEntry **)calloc(nb, sizeof(HEntry *));
        if (!b) oom(nb);
        const long n = 150000;
        char key[40];
        for (long i = 0; i < n; i++) {
            int kl = snprintf(key, sizeof key, "k%llx-%ld", (unsigned long long)(qxb_next(&r) % 400000), i % 97);
            uint64_t hv = hash_str(key);
            HEntry **at = &b[hv & (nb - 1)];
            while (*at && strcmp((*at)->key, key) != 0) at = &(*at)->next;
            if (*at) {
                (*at)->value += (uint64_t)i;
                continue;
            }
            HEntry *e = (HEntry *)xmalloc(sizeof(HEntry) + (size_t)kl + 1);
            memcpy(e->key, key, (size_t)kl + 1);
            e->hash = hv;
            e->value = (uint64_t)i;
            e->next = nullptr;
            *at = e;
            if (++count > nb) { /* double: a new bucket array, entries moved */
                size_t nn = nb * 2;
                HEntry **nbk = (HEntry **)calloc(nn, sizeof(HEntry *));
                if (!nbk) oom(nn);
                for (size_t k = 0; k < nb; k++)
                    for (HEntry *x = b[k], *nx; x; x = nx) {
                        nx = x->next;
                        x->next = nbk[x->hash & (nn - 1)];
                        nbk[x->hash & (nn - 1)] = x;
                    }
                free(b);
                b = nbk;
                nb = nn;
            }
        }
        /* delete the entries of odd value, fold the rest in bucket order */
        for (size_t k = 0; k < nb; k++) {
            HEntry **at = &b[k];
            while (*at) {
                HEntry *x = *at;
                if (x->value & 1) {
                    *at = x->next;
                    free(x);
                } else {
                    at = &x->next;
                }
            }
        }
        uint64_t acc = 0; /* order-independent: sum of mixed entries */
        for (size_t k = 0; k < nb; k++)
            for (HEntry *x = b[k], *nx; x; x = nx) {
                nx = x->next;
                acc += qxb_mix(x->hash, x->value);
                free(x);
            }
        free(b);
        h = qxb_mix(h, acc + count);
    }
    return h;
}

/* ---- large: blocks of 64 KiB to 16 MiB, a few live at a time ---- */
uint64_t w_large(long scale) {
    qxb_rng r{11};
    const unsigned live = 12;
    unsigned char *p[live] = {};
    size_t n[live] = {};
    uint64_t h = 0;
    for (long step = 0; step < 1000 * scale; step++) {
        unsigned i = (unsigned)(qxb_next(&r) % live);
        if (p[i]) {
            h = qxb_mix(h, p[i][0] + 7u * p[i][n[i] / 2] + 13u * p[i][n[i] - 1]);
            free(p[i]);
        }
        /* log-uniform size: 2^16 .. 2^24 */
        unsigned sh = (unsigned)qxb_range(&r, 16, 23);
        size_t sz = ((size_t)1 << sh) + qxb_next(&r) % ((size_t)1 << sh);
        if (sz > (16u << 20)) sz = 16u << 20;
        p[i] = (unsigned char *)xmalloc(sz);
        n[i] = sz;
        /* a program writes what it allocates: touch one byte per 4 KiB page */
        for (size_t o = 0; o < sz; o += 4096) p[i][o] = (unsigned char)(o >> 12);
        p[i][0] = (unsigned char)step;
        p[i][sz / 2] = (unsigned char)sh;
        p[i][sz - 1] = (unsigned char)(step >> 3);
    }
    for (unsigned i = 0; i < live; i++)
        if (p[i]) {
            h = qxb_mix(h, p[i][0] + 7u * p[i][n[i] / 2] + 13u * p[i][n[i] - 1]);
            free(p[i]);
        }
    return h;
}

/* ---- queue: producer/consumer of variable-size messages ---- */
struct Msg {
    Msg *next;
    uint32_t len, seq;
    unsigned char body[];
};

uint64_t w_queue(long scale) {
    qxb_rng r{31337};
    Msg *head = nullptr, **tail = &head;
    long queued = 0;
    uint32_t seq = 0;
    uint64_t h = 0;
    for (long round = 0; round < 300000 * scale; round++) {
        /* producer: a burst, sized so the queue drifts between empty and ~6000 */
        long burst = (long)qxb_range(&r, 0, queued > 6000 ? 8 : 24);
        for (long i = 0; i < burst; i++) {
            uint32_t len = (uint32_t)(qxb_next(&r) % 100 < 95 ? qxb_range(&r, 16, 1024) : qxb_range(&r, 1025, 16384));
            Msg *m = (Msg *)xmalloc(sizeof(Msg) + len);
            m->next = nullptr;
            m->len = len;
            m->seq = seq++;
            memset(m->body, (int)(m->seq & 0xff), len);
            *tail = m;
            tail = &m->next;
            queued++;
        }
        /* consumer: takes a burst from the front, reads and frees */
        long take = (long)qxb_range(&r, 0, 16);
        for (long i = 0; i < take && head; i++) {
            Msg *m = head;
            head = m->next;
            if (!head) tail = &head;
            h = qxb_mix(h, m->seq + 31u * m->body[m->len / 2] + m->len);
            free(m);
            queued--;
        }
    }
    while (head) {
        Msg *m = head;
        head = m->next;
        h = qxb_mix(h, m->seq + m->len);
        free(m);
    }
    return h;
}

/* ---- growbuf: one buffer grown by realloc in steps of 1/8 from 1 KiB to
 * ~74 MB, with one 64-byte block allocated (and kept) after every step, the
 * pattern of a program appending to a text it builds in memory ---- */
uint64_t w_growbuf(long scale) {
    uint64_t h = 0;
    for (long rep = 0; rep < scale; rep++) {
        size_t n = 1024;
        unsigned char *b = (unsigned char *)xmalloc(n);
        qxb_fill(b, n, 5);
        void *small[160];
        unsigned ns = 0;
        while (n < (74u << 20) && ns < 160) {
            size_t m = n + n / 8;
            b = (unsigned char *)realloc(b, m);
            if (!b) oom(m);
            for (size_t o = n; o < m; o += 4096) b[o] = (unsigned char)(o >> 12);
            b[m - 1] = (unsigned char)ns;
            small[ns] = xmalloc(64);
            memset(small[ns], (int)ns, 64);
            ns++;
            n = m;
        }
        h = qxb_mix(h, n + b[0] + 7u * b[n / 2] + 13u * b[n - 1]);
        for (unsigned i = 0; i < ns; i++) {
            h = qxb_mix(h, ((unsigned char *)small[i])[63]);
            free(small[i]);
        }
        free(b);
    }
    return h;
}

struct Workload {
    const char *name;
    uint64_t (*fn)(long);
};

const Workload kWorkloads[] = {
    {"tree", w_tree}, {"list", w_list},   {"mixed", w_mixed}, {"strings", w_strings},
    {"hash", w_hash}, {"large", w_large}, {"queue", w_queue}, {"growbuf", w_growbuf},
};

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "list") == 0) {
        for (const Workload &w : kWorkloads) puts(w.name);
        return 0;
    }
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: qxb_work NAME [SCALE] | list\n");
        return 2;
    }
    long scale = argc == 3 ? atol(argv[2]) : 1;
    if (scale < 1) scale = 1;
    for (const Workload &w : kWorkloads)
        if (strcmp(argv[1], w.name) == 0) {
            uint64_t h = w.fn(scale);
            printf("%s %016llx\n", w.name, (unsigned long long)h);
            /* What stays resident once the workload freed all it made: the
             * report's final RSS. */
            fflush(stdout);
            unsigned long pages = 0, res = 0;
            if (FILE *f = fopen("/proc/self/statm", "r")) {
                if (fscanf(f, "%lu %lu", &pages, &res) != 2) res = 0;
                fclose(f);
            }
            fprintf(stderr, "final_rss_kib=%lu\n", res * (unsigned long)(sysconf(_SC_PAGESIZE) / 1024));
            return 0;
        }
    fprintf(stderr, "qxb_work: no workload %s\n", argv[1]);
    return 2;
}
