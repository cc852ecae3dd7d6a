/*
 * qx_say.h - output for test drivers that must not allocate while they
 * print: the text is formatted on the stack and written with one write(2)
 * to descriptor 1, so a damaged or locked heap cannot stall the report.
 */
#ifndef QX_SAY_H
#define QX_SAY_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

static void say(const char *fmt, ...) __attribute__((format(printf, 1, 2), unused));
static void say(const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > (int)sizeof buf - 1) n = sizeof buf - 1;
    if (n > 0 && write(1, buf, size_t(n)) < 0) _exit(3);
}

/* A driver's failure: one line "FAIL ..." on descriptor 1, then exit 1. */
[[noreturn]] static void qx_fail(const char *fmt, ...) __attribute__((format(printf, 1, 2), unused));
[[noreturn]] static void qx_fail(const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    say("FAIL %s\n", buf);
    _exit(1);
}

/* "what=0x<16 hex digits>" on descriptor 2: an address a report on that
 * descriptor must name, written first so the expected text can refer to it. */
static void qx_sayptr(const char *what, const void *p) __attribute__((unused));
static void qx_sayptr(const char *what, const void *p) {
    char b[64];
    int n = snprintf(b, sizeof b, "%s=0x%016llx\n", what, (unsigned long long)(uintptr_t)p);
    if (write(2, b, size_t(n)) < 0) _exit(9);
}

/* Hides where a pointer came from, so the compiler does not judge the
 * header arithmetic or the damage a driver does by the size it asked for. */
template <class T> static T *qx_opaque(T *p) {
    __asm__("" : "+r"(p));
    return p;
}

#endif
