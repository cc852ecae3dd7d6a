// The chain rebuild below one stop walks the table several headers a round:
// wherever the walk ends and wherever the non-empty lists lie, the headers it
// passes and the stop that ends it must come out as a header-by-header walk
// leaves them, and nothing below that stop may change.
#include <gtest/gtest.h>

#include <cstring>

#include "qx_fixture.h"

namespace {

TEST(HeapChainWalk, EveryEndAndFilledPosition) {
    constexpr int n = 24, top = 20;
    qx_freeblk_t node{};
    // low: the marked header that ends the walk; filled: lists filled while
    // unmarked between it and the stop (none, one, or two next to each other).
    for (int low = 0; low < top; low++) {
        for (int filled = -1; filled < top; filled++) {
            if (filled != -1 && filled <= low) continue;
            qx_flhdr_t t[n + 1] = {};
            t[n].qx_marked = 1;
            t[top].qx_first = &node;
            t[low].qx_first = &node;
            qx_force_rehash_flist(t, n);  // stops 0, low, top, n
            if (filled != -1) {
                for (int i : {filled, filled + 1}) {
                    if (i >= top) continue;
                    t[i].qx_first = &node;
                    t[i].qx_counted = 1;
                    t[top].qx_pending++;
                }
            }
            t[low].qx_pending = 3;  // a stop's count below the walk stays
            for (int i = 0; i < low; i++) t[i].qx_pending = int16_t(100 + i);
            qx_flhdr_t below[n + 1];
            std::memcpy(below, t, sizeof t);

            qx_rehash_flist(nullptr, &t[top]);

            SCOPED_TRACE(testing::Message() << "low " << low << " filled " << filled);
            EXPECT_EQ(t[top].qx_pending, 0);
            qx_flhdr_t *c = &t[top];
            for (int i = top - 1; i > low; i--) {
                bool full = filled != -1 && (i == filled || i == filled + 1);
                EXPECT_EQ(t[i].qx_skip, c) << i;
                EXPECT_EQ(t[i].qx_up, c) << i;
                EXPECT_EQ(t[i].qx_counted, 0) << i;
                EXPECT_EQ(t[i].qx_marked, full ? 1 : 0) << i;
                if (full) {
                    EXPECT_EQ(t[i].qx_pending, 0) << i;
                    c = &t[i];
                }
            }
            EXPECT_EQ(t[low].qx_skip, c);
            EXPECT_EQ(t[low].qx_up, c);
            EXPECT_EQ(t[low].qx_marked, 1);
            EXPECT_EQ(t[low].qx_pending, 3);
            EXPECT_EQ(std::memcmp(t, below, low * sizeof(qx_flhdr_t)), 0);
        }
    }
}

}  // namespace
