// main of the test programs that serve the command socket on its own thread: that thread serves until the
// process ends, as in the daemon, which ends without running the static destructors that thread may still reach.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::fflush(nullptr);
    _exit(result);
}
