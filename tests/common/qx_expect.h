/*
 * qx_expect.h - soft checks for the drop-in drivers: a failed condition
 * prints one "FAIL file:line: condition: detail" line and is counted, and
 * the driver goes on, so one run lists every broken expectation.
 */
#ifndef QX_EXPECT_H
#define QX_EXPECT_H

#include <cstdio>

static int failures;

#define CHECK(cond, ...)                                                                                               \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            std::printf("FAIL %s:%d: %s: ", __FILE__, __LINE__, #cond);                                                \
            std::printf(__VA_ARGS__);                                                                                  \
            std::printf("\n");                                                                                         \
            failures++;                                                                                                \
        }                                                                                                              \
    } while (0)

#endif
