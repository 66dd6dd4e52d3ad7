// main() of every integration test binary: the selected test cases run
// inside a fresh sandbox; listing the tests (test discovery) does not.
#include <gtest/gtest.h>

#include "sandbox.h"

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests) || sandbox::inside()) return RUN_ALL_TESTS();
    return sandbox::run([] { return RUN_ALL_TESTS(); });
}
