// The guarded call: integer division faults inside it become a false return.
#include <gtest/gtest.h>

#include <climits>
#include <csignal>

#include "runtime/core/plat/plat.h"

namespace {

// The division is done by the processor itself (not by compiled C, where a
// division by zero is undefined and a sanitizer would stop first).
int hw_div(int a, int b)
{
    int q;
    __asm__ volatile("cltd\n\tidivl %2" : "=a"(q) : "a"(a), "r"(b) : "edx", "cc");
    return q;
}

struct DivArgs {
    int a, b, result;
};

void divide(void *p)
{
    DivArgs *d = (DivArgs *)p;
    d->result = hw_div(d->a, d->b);
}

}  // namespace

TEST(PlatTryCall, DivisionCases)
{
    struct Case {
        int a, b;
        bool ok;
        int q;
    } cases[] = {
        {7, 2, true, 3},
        {-9, 3, true, -3},
        {1, 0, false, 0},
        {0, 0, false, 0},
        {INT_MIN, -1, false, 0},  // the quotient does not fit: the same fault
        {INT_MIN, 1, true, INT_MIN},
    };
    for (const Case &c : cases) {
        DivArgs d{c.a, c.b, 12345};
        EXPECT_EQ(plat_try_call(divide, &d), c.ok) << c.a << "/" << c.b;
        if (c.ok) {
            EXPECT_EQ(d.result, c.q);
        }
        else EXPECT_EQ(d.result, 12345) << "the faulting call stored nothing";
    }
}

namespace {
struct Nest {
    bool inner_ok = true;
    bool reached_after_inner = false;
    int second_b = 1;
};

void outer_fn(void *p)
{
    Nest *n = (Nest *)p;
    DivArgs d{1, 0, 0};
    n->inner_ok = plat_try_call(divide, &d);
    n->reached_after_inner = true;
    DivArgs e{1, n->second_b, 0};
    divide(&e);
}
}  // namespace

TEST(PlatTryCall, NestedCallsGuardTheInnermost)
{
    Nest n;
    EXPECT_TRUE(plat_try_call(outer_fn, &n));
    EXPECT_FALSE(n.inner_ok) << "the inner call caught its own fault";
    EXPECT_TRUE(n.reached_after_inner) << "the outer call went on after the inner one";

    // Once the inner call returned, a fault in the outer one is the outer's.
    Nest m;
    m.second_b = 0;
    EXPECT_FALSE(plat_try_call(outer_fn, &m));
    EXPECT_FALSE(m.inner_ok);
    EXPECT_TRUE(m.reached_after_inner);
}

TEST(PlatTryCallDeathTest, DivisionOutsideAnyCallIsNotCaught)
{
    DivArgs ok{4, 2, 0}, d{1, 0, 0};
    EXPECT_TRUE(plat_try_call(divide, &ok));
#ifdef TAVO_SANITIZE_ASAN
    EXPECT_DEATH(divide(&d), "FPE");  // the sanitizer's handler was there first
#else
    EXPECT_EXIT(divide(&d), testing::KilledBySignal(SIGFPE), "");
#endif
}
