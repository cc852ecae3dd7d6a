/*
 * QXmalloc.h - public interface of libQXmalloc ("QXmalloc V.22").
 *
 * The library replaces the process's malloc, free, realloc, calloc and
 * aligned allocation calls and adds its own extensions, declared here.
 * libQXmalloc.so is safe under threads (each thread allocates from an arena
 * of its own); libQXmalloc_st.so, the unlocked build, is for programs that
 * never start a thread: it stops a program that starts one (SIGABRT, with a
 * line naming libQXmalloc.so).
 *
 * Every allocation call has a strong name with a leading underscore
 * (_malloc) and a weak plain alias (malloc), declared here where the C
 * library's headers do not declare the plain name already.  The plain
 * names the C library declares itself (malloc, free, ..., memalign,
 * malloc_trim, mallinfo2) are not repeated here, so that this header and
 * <stdlib.h> or <malloc.h> can be included together.
 *
 * Statistics: qmallinfo(), _qmallinfo(), _mallinfo() and mallinfo2()
 * return struct qx_mallinfo, ten 64-bit fields in the order of the System V
 * record (the same layout as the C library's struct mallinfo2).  The plain
 * mallinfo() returns the C library's struct mallinfo (ten int fields, from
 * <malloc.h>), each value held to INT_MAX; it is not declared here so that
 * this header and <malloc.h> can be included together.
 */
#ifndef QXMALLOC_H
#define QXMALLOC_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The ten-field statistics record (64-bit fields). */
struct qx_mallinfo {
    uint64_t arena;    /* bytes of heap memory obtained                      */
    uint64_t ordblks;  /* blocks of the heap (mallinfo only)                 */
    uint64_t smblks;   /* quick slots in all holding blocks (mallinfo only)  */
    uint64_t hblks;    /* holding blocks (mallinfo only)                     */
    uint64_t hblkhd;   /* bytes of holding blocks outside slots              */
    uint64_t usmblks;  /* qmallinfo: bytes held as holding blocks;
                          mallinfo: bytes of slots not on a free list        */
    uint64_t fsmblks;  /* bytes of free quick slots (mallinfo only)          */
    uint64_t uordblks; /* bytes in use outside holding blocks                */
    uint64_t fordblks; /* bytes of the heap not in use                       */
    uint64_t keepcost; /* bytes given back to the system so far (qretinfo)   */
};

/* Opaque to applications; its layout is fixed by the library. */
struct qx_arena_t;

/* The configuration record, 320 bytes.  Its layout is interface: a program
 * may define _qx_adfltconfig (with _qx_nadfltconfig rows, 1 to 256) to
 * replace the built-in table.  The field names, followed by "=", are the
 * keys of MALLOC_CONFIG. */
typedef struct qx_xf_t {
    uint64_t qx_flindx; /* highest free-list index of the tier */
    uint64_t qx_szshft; /* log2 of the tier's size step       */
} qx_xf_t;

typedef struct qx_config_t {
    uint32_t qx_ntopromo;      /* requests a quick class serves generally before promotion */
    int32_t qx_asizshft;       /* log2 of the grain                                        */
    uint64_t qx_nqalist;       /* number of quick classes                                  */
    uint64_t qx_maxslots;      /* upper bound of slots per holding block                   */
    uint64_t qx_minslots;      /* lower bound of slots per holding block (wins on a cross) */
    uint64_t qx_adjfactor;     /* slot-count growth factor, in sixteenths                  */
    uint64_t qx_qblkmult;      /* holding-block size multiple (power of two)               */
    uint64_t qx_nszmult;       /* general-block size multiple (power of two)               */
    qx_xf_t qx_xf[3];          /* the three size tiers of the free-list table              */
    uint64_t qx_zeromalloc;    /* 0: malloc(0) gives null; else a 1-byte block             */
    uint64_t qx_maxsrch;       /* first-fit search budget on one list                      */
    uint64_t qx_brkmult;       /* heap growth multiple (power of two)                      */
    uint64_t qx_minrmdr;       /* smallest split remainder that stands alone (>= 32)       */
    uint64_t qx_gcthresh;      /* bytes freed between two bounded garbage collections      */
    uint64_t qx_missthrash;    /* misses at a chain stop before the chain below is rebuilt */
    uint64_t qx_flsearh;       /* chain stops visited looking for a larger block           */
    uint64_t qx_reallthrsh;    /* quick realloc moves above this go to the general heap    */
    uint64_t qx_nunmaplists;   /* unmap lists above list 0 (not 0)                         */
    uint64_t qx_szunmapshift;  /* log2 of the size step between unmap lists                */
    uint64_t qx_unmapalign;    /* alignment of memory given back by recycle                */
    uint64_t qx_minunmapsize;  /* smallest stretch recycle gives back                      */
    uint64_t qx_minunmapsrch;  /* recycle scans a lower list only while its minsize >= this */
    uint64_t qx_minfreerecy;   /* kept, never read                                         */
    uint64_t qx_debug_on;      /* heap check at every slow-path entry                      */
    uint64_t qx_abort_badfree; /* 0 ignore, 1 panic, other: warn on bad free/realloc       */
    uint8_t qx_clronfree;      /* fill freed user areas                                    */
    uint8_t qx_valclronfree;   /* the fill byte                                            */
    uint8_t qx_reportrecy;     /* kept, never read                                         */
    uint8_t qx_reserved[85];   /* keeps the record at 320 bytes; copied, never read        */
} qx_config_t;

/* Statistics from the running counters only; never creates the arena. */
struct qx_mallinfo qmallinfo(void);
struct qx_mallinfo _qmallinfo(void);
struct qx_mallinfo _mallinfo(void);

/* What the library gave back to the system: bytes whose pages it dropped
 * (the address range stays the heap's and reads as zeros when used again),
 * summed over the arenas, by mechanism.  Counters only grow; a page given
 * back, used again and given back once more counts twice.  In a row named
 * by number (MALLOC_CONFIG=1..5) only the arenas of threads other than the
 * first add to them: there the library's arena gives memory back only by
 * recycle. */
struct qx_retinfo {
    uint64_t top;     /* the free top of the heap, beyond a pad, by itself   */
    uint64_t decay;   /* free blocks that stayed free for a whole pass       */
    uint64_t realloc; /* the old copy of a large block realloc moved         */
    uint64_t trim;    /* malloc_trim                                         */
    uint64_t refused; /* bytes the system refused to take back (kept, usable) */
    uint64_t passes;  /* passes of the automatic return                      */
};
struct qx_retinfo qretinfo(void);
struct qx_retinfo _qretinfo(void);

/* Give back what can be given back: the free pages of every arena's free
 * blocks, the top of the heap but pad bytes included; 1 when memory was
 * released, 0 otherwise.  In a row named by number it runs recycle.  The
 * plain name malloc_trim is the C library's (declared in <malloc.h>). */
int _malloc_trim(size_t pad);

/* Verify the whole heap; a damaged heap ends the process with a report. */
void malloc_check(void);

/* Heap walk for tools.  malloc_walk calls fn once at the start of each
 * arena (kind QX_WALK_ARENA, with the arena's totals; also before the arena
 * exists, with zeros) and then once for every block of that arena in
 * address order, up to the end block.  It returns the number of calls made,
 * and stops early when fn returns non-zero; -1 when fn is null.  It
 * allocates nothing and never creates the arena.  fn runs while the library
 * is held for the walk: it must not allocate, free or call the library. */
enum {
    QX_WALK_ARENA = 0, /* start of an arena: its totals, no block          */
    QX_WALK_INUSE = 1, /* in-use general block (aligned blocks included)    */
    QX_WALK_HOLD = 2,  /* in-use block holding the slots of a quick class   */
    QX_WALK_FREE = 3,  /* free block                                        */
    QX_WALK_UNMAP = 4, /* unmapped region: its middle pages are given back  */
    QX_WALK_GAP = 5    /* gap block: memory between two heap pieces that is
                          not the heap's                                    */
};

/* Flag of an arena record: the library serialises threads (a walk from
 * another thread waits for the allocation calls under way). */
#define QX_WALK_LOCKED 1u
/* ARENA: larger free lists are found through a bitmap of the non-empty
 * ones (the host defaults), not through the skip chain. */
#define QX_WALK_FLBITMAP 2u

struct qx_walkrec {
    uint32_t kind;     /* QX_WALK_*                                        */
    uint32_t list;     /* FREE: free-list index, UINT32_MAX on recycle's
                            holding list; UNMAP: unmap-list index;
                            HOLD: the quick class                           */
    uint32_t arena;    /* the arena's number, 0 for the process's own      */
    uint32_t flags;    /* ARENA: QX_WALK_LOCKED, QX_WALK_FLBITMAP          */
    const char *name;  /* the arena's name: "main" for number 0, "thread N"
                            for a thread's arena; valid during the call     */
    const void *addr;  /* the block header; ARENA: the arena record        */
    uint64_t size;     /* the whole block, header included;
                            ARENA: heap bytes obtained                      */
    uint64_t slotsize; /* HOLD: bytes of one slot, its header included;
                            FREE: offset in the block of the bytes given
                            back (0 when none went back)                    */
    uint64_t busy;     /* HOLD: slots handed out or never carved           */
    uint64_t free;     /* HOLD: slots on the block's free-slot list;
                            FREE: bytes of it whose pages were given back
                            (they read as zeros)                           */
    uint64_t inuse;    /* ARENA: bytes of general blocks in use (holding
                            blocks included)                                */
    uint64_t held;     /* ARENA: bytes of holding blocks                   */
};

typedef int (*qx_walkfn_t)(const struct qx_walkrec *rec, void *ctx);
int64_t malloc_walk(qx_walkfn_t fn, void *ctx);
int64_t _malloc_walk(qx_walkfn_t fn, void *ctx);

/* The heap profiler's samples (QXMALLOC_PROF=1), for tools that join them
 * to the heap.  malloc_prof_walk calls fn once for every site (kind
 * QX_PROF_SITE: a call stack in an arena, with its estimated blocks and
 * bytes in use and allocated since the start) and then once for every live
 * sample (kind QX_PROF_SAMPLE: the block's address as handed out, the size
 * asked for, the bytes it stands for, its site).  It returns the number of
 * calls made, stopping early when fn returns non-zero; -1 when the
 * profiler is off.  fn runs under the profiler's lock: it must not
 * allocate, free or call the library. */
enum { QX_PROF_SITE = 0, QX_PROF_SAMPLE = 1 };
struct qx_profrec {
    uint32_t kind;            /* QX_PROF_*                                         */
    uint32_t site;            /* the site's number: 0, 1, ... in the first calls   */
    uint32_t arena;           /* SITE: the arena's number, 0 for the process's own */
    uint32_t depth;           /* SITE: frames in stack                             */
    const void *const *stack; /* SITE: return addresses, the allocating frame first */
    const void *addr;         /* SAMPLE: the block                                  */
    uint64_t size;            /* SAMPLE: bytes asked for                            */
    uint64_t bytes;           /* SITE: estimated bytes in use; SAMPLE: bytes it
                                  stands for                                        */
    uint64_t blocks;          /* SITE: estimated blocks in use                     */
    uint64_t allocbytes;      /* SITE: estimated bytes allocated since the start   */
    uint64_t allocblocks;     /* SITE: estimated blocks allocated since the start  */
};
typedef int (*qx_profwalkfn_t)(const struct qx_profrec *rec, void *ctx);
int64_t malloc_prof_walk(qx_profwalkfn_t fn, void *ctx);
int64_t _malloc_prof_walk(qx_profwalkfn_t fn, void *ctx);

/* Give the whole pages inside large free blocks back to the system;
 * returns the bytes unmapped, or -1 when the bookkeeping table could not be
 * allocated. */
int recycle(void);

/* Hand memory of the caller's to the heap for good.  The memory must lie
 * above the current heap end, start and length must be multiples of the
 * allocation grain, and it must hold at least a 32-byte block after the
 * 16-byte end block (48 bytes when it does not continue the heap).  Memory
 * that breaks these rules is refused: nothing is added. */
void addmem(void *start, uint64_t len);

/* Extensions to the allocation calls. */
void *recalloc(void *p, uint64_t n, uint64_t m);
uint64_t mallocblksize(void *p);
void *malignoff(uint64_t align, uint64_t off, uint64_t n);
struct qx_arena_t *__qx_memfrom(void *p);
int _mallopt(int cmd, int64_t value);

/* The strong names of the allocation calls (the plain ones are the C
 * library's declarations, or the ones above). */
void *_malloc(uint64_t n);
void _free(void *p);
void *_realloc(void *p, uint64_t n);
void *_calloc(uint64_t n, uint64_t m);
void *_recalloc(void *p, uint64_t n, uint64_t m);
uint64_t _mallocblksize(void *p);
void *_malignoff(uint64_t align, uint64_t off, uint64_t n);
void *_memalign(uint64_t align, uint64_t n);
int _recycle(void);
void _addmem(void *start, uint64_t len);
void _malloc_check(void);

/* Bytes of every arena's unmapped regions (held to INT_MAX). */
int qx_memdeallocd(void);
/* Merge every free run of arena a and rebuild its free-list search. */
void __qx_collect_garbage(struct qx_arena_t *a);

/* The library's own arena, which malloc serves (the one a single-threaded
 * program allocates from; the threads' arenas follow it), and the version
 * string, "QXmalloc V.22". */
extern struct qx_arena_t *__qx_sarena;
extern const char __qx_version[14];

/* An arena record over memory of the caller's: mem (size bytes, zeroed,
 * at least the record) becomes an arena whose heap grows through sbrkfn,
 * which returns the start of n new bytes or (void *)-1.  The other two
 * arguments are not used.  It loads the process's configuration row (a
 * bad one falls back to configuration 1, as for the library's arena) and
 * returns mem, or null when mem is not writable or sbrkfn gives no first
 * region.  The exported calls serve the library's arena; an explicit
 * arena is for tools and tests built on the library's sources. */
typedef void *(*qx_sbrkfn_t)(int64_t n, struct qx_arena_t *arena);
struct qx_arena_t *qx_acreate(void *mem, uint64_t size, uint64_t unused1, uint64_t unused2, qx_sbrkfn_t sbrkfn);

/* Verify a configuration record, writing one line per failed rule to out;
 * 1 when it passes.  On failure *badfield (when not null) points at the
 * first bad field. */
int __qx_verifyconfig(qx_config_t *c, FILE *out, void **badfield);

/* The facts of the last panic or access check, for a debugger: the class
 * byte and the kind of check, the two addresses of the report, its message
 * and its identifier; __qx_dumpcore, when set, receives the message and
 * the process exits with status 1 instead of dumping core. */
extern uint8_t __qx_ck_class;
extern int32_t __qx_ck_type;
extern void *__qx_chkaddr1;
extern void *__qx_chkaddr2;
extern const char *__qx_message;
extern uint64_t __qx_xtra;
extern const char **__qx_dumpcore;

/* Built-in configurations: the table as built (__qx_*), and the names the
 * library reads (weak names: a program may define its own). */
extern qx_config_t __qx_adfltconfig[5];
extern int32_t __qx_nadfltconfig;
extern int32_t __qx_defaultoptions;
extern qx_config_t _qx_adfltconfig[];
extern int32_t _qx_nadfltconfig;
extern int32_t _qx_defaultoptions;

#ifdef __cplusplus
}
#endif

#endif /* QXMALLOC_H */
