/*
 * qxconfig.cpp - the built-in configuration table, its row count and the
 * default configuration number.
 *
 * Loading reads these through the weak names, so a program that defines
 * _qx_adfltconfig, _qx_nadfltconfig or _qx_defaultoptions itself takes the
 * library's place.  The fallback after a failed verification reads row 0
 * of the strong name, so it always gets the library's own configuration 1.
 * The library never writes any of them.
 */
#include "qxmalloc/qx_records.h"

extern "C" {

#define QX_ROW(ntopromo, asizshft, nqalist, maxslots, minslots, adjfactor, qblkmult, nszmult, f0, s0, f1, s1, f2, s2,  \
               zeromalloc, maxsrch, brkmult, minrmdr, gcthresh, missthrash, flsearh, reallthrsh, nunmaplists,          \
               szunmapshift, unmapalign, minunmapsize)                                                                 \
    {                                                                                                                  \
        ntopromo, asizshft, nqalist, maxslots, minslots, adjfactor, qblkmult, nszmult, {{f0, s0}, {f1, s1}, {f2, s2}}, \
            zeromalloc, maxsrch, brkmult, minrmdr, gcthresh, missthrash, flsearh, reallthrsh, nunmaplists,             \
            szunmapshift, unmapalign, minunmapsize, 0, 0, 0, 0, 0, 0, 0, {}                                            \
    }

QX_VISIBLE qx_config_t __qx_adfltconfig[5] = {
    /* 1: the default */
    QX_ROW(20, 3, 5, 120, 10, 12, 64, 8, 120, 5, 127, 12, 129, 18, 0, 20, 8192, 32, 81920, 6, 20, 128, 16, 14, 4096,
           8192),
    /* 2 */
    QX_ROW(10, 3, 33, 120, 5, 16, 256, 16, 90, 5, 105, 12, 109, 16, 0, 50, 16384, 32, 1048576, 10, 10, 128, 8, 12, 4096,
           4096),
    /* 3: fails verification as stored (qx_minrmdr 16) */
    QX_ROW(0, 3, 7, 30, 20, 24, 8, 8, 110, 4, 125, 11, 129, 17, 0, 20, 16384, 16, 0, 4, 60, 64, 8, 12, 4096, 4096),
    /* 4: fails verification as stored (qx_minrmdr 16) */
    QX_ROW(0, 4, 64, 45, 2, 6, 4096, 2048, 63, 11, 94, 17, 110, 22, 0, 512, 16384, 16, 1048576, 2, 10, 256, 8, 12, 4096,
           4096),
    /* 5 */
    QX_ROW(20, 3, 16, 30, 20, 12, 64, 16, 127, 4, 134, 11, 139, 19, 0, 30, 8192, 32, 81920, 5, 60, 64, 32, 14, 4096,
           8192),
};
QX_VISIBLE int32_t __qx_nadfltconfig = 5;
QX_VISIBLE int32_t __qx_defaultoptions = 0;

extern qx_config_t _qx_adfltconfig[5] QX_ALIAS(__qx_adfltconfig);
extern int32_t _qx_nadfltconfig QX_ALIAS(__qx_nadfltconfig);
extern int32_t _qx_defaultoptions QX_ALIAS(__qx_defaultoptions);

} /* extern "C" */
