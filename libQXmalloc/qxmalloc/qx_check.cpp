/* qx_check.cpp - panic reports and the heap check (stub). */
#include "qx_records.h"
#include "qx_platform.h"

extern "C" {
uint8_t __qx_ck_class;
int32_t __qx_ck_type;
void *__qx_chkaddr1;
void *__qx_chkaddr2;
const char *__qx_message;
uint64_t __qx_xtra;
const char **__qx_dumpcore;
void qx_panic(const char *, const void *, const void *, uint64_t) { qx_os_abort(); }
void qx_access_chk(const char *, const void *, const void *, uint64_t) {}
void qx_panic_dumpaddr(uint64_t) {}
int qx_within(const void *p, const void *b, uint64_t l) {
    return (uintptr_t)p >= (uintptr_t)b && (uintptr_t)p - (uintptr_t)b < l;
}
void _malloc_check(void) {}
}
