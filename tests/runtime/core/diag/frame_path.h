#pragma once
// The end-to-end checks on presented frames need the frame path; a build
// without it (TAVO_TEST_FRAME_PATH 0, set by the test build when
// runtime/nvn/vulkan/vk_present.cpp is absent) skips them, saying so.
#include <gtest/gtest.h>

#ifndef TAVO_TEST_FRAME_PATH
#define TAVO_TEST_FRAME_PATH 0
#endif

#define REQUIRE_FRAME_PATH() \
    if (!TAVO_TEST_FRAME_PATH) GTEST_SKIP() << "this build has no frame path: no frames are presented"
