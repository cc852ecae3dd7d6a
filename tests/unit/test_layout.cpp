// Record layouts that are interface, and the built-in table as exported.
#include <gtest/gtest.h>

#include "qx_fixture.h"

TEST(Layout, BuiltInTableRows) {
    EXPECT_EQ(__qx_nadfltconfig, 5);
    EXPECT_EQ(__qx_defaultoptions, 0);
    // The grain is 1 << grain_shift, so row 4 has 16-byte grains and the others 8-byte ones.
    struct Row { int row; uint64_t grain_shift, nqalist, lists, minrmdr; } rows[] = {
        {1, 3, 5, 129, 32}, {2, 3, 33, 109, 32}, {3, 3, 7, 129, 16}, {4, 4, 64, 110, 16}, {5, 3, 16, 139, 32}};
    for (const Row &r : rows) {
        // Rows count from 1: row 5 reads element 4.
        const qx_config_t &c = __qx_adfltconfig[r.row - 1];
        // A failed EXPECT doesn't end the loop, so one run reports mismatches across all five
        // rows.
        EXPECT_EQ(uint64_t(c.qx_asizshft), r.grain_shift) << r.row;
        EXPECT_EQ(c.qx_nqalist, r.nqalist) << r.row;
        EXPECT_EQ(c.qx_xf[2].qx_flindx, r.lists) << r.row;
        EXPECT_EQ(c.qx_minrmdr, r.minrmdr) << r.row;
        for (uint8_t byte : c.qx_reserved) EXPECT_EQ(byte, 0);
    }
}
