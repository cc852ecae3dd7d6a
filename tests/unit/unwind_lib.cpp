/*
 * unwind_lib.cpp - a shared library the unwinder tests load: two frames of
 * its own between the test and its callback, each recording where it
 * returns to.
 */
#define NOINLINE __attribute__((noinline, visibility("default")))

extern "C" {

typedef int (*uwlib_cb)(void **ras);

NOINLINE int uwlib_inner(uwlib_cb cb, void **ras) {
    ras[1] = __builtin_return_address(0);
    int r = cb(ras);
    __asm__ volatile("" ::: "memory");
    return r + 1;
}

NOINLINE int uwlib_outer(uwlib_cb cb, void **ras) {
    ras[2] = __builtin_return_address(0);
    int r = uwlib_inner(cb, ras);
    __asm__ volatile("" ::: "memory");
    return r + 1;
}
}
