/*
 * qx_audit.h - what an in-use block left after a workload freed everything
 * may legitimately be: one of the library's own records.  Those are the
 * quick arena records, the newest holding block of a class while it still
 * has slots never carved (they count as busy), and the unmap-list table.
 */
#ifndef QX_AUDIT_H
#define QX_AUDIT_H

#include "qx_records.h"

static inline bool qx_library_record(const qx_arena_t *a, const qx_blkhdr_t *b) {
    const char *app = (const char *)b + QX_HDRSIZE;
    if (a->qx_unmaplist && app == (const char *)a->qx_unmaplist) return true;
    if (!a->qx_maxfast) return false;
    const qx_qentry_t *t = (const qx_qentry_t *)a->qx_base;
    for (uint64_t i = 0; i <= a->qx_config.qx_nqalist; i++) {
        const qx_qarena_t *r = t[i].qx_qarena;
        if (!r) continue;
        if (app == (const char *)r) return true;
        if (app == (const char *)r->qx_allblks && r->qx_carve < r->qx_carvelim &&
            r->qx_allblks->qx_nbusy == (r->qx_carvelim - r->qx_carve + r->qx_slotsize - 1) / r->qx_slotsize)
            return true;
    }
    return false;
}

#endif
