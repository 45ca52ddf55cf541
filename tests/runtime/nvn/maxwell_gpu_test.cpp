/*
 * An empty MaxwellGpu test that registers the suite and checks nothing.
 */
#include <gtest/gtest.h>
TEST(MaxwellGpu, Placeholder) {}
