// The main of every agent test executable: the daemon's process-wide signal set-up, then the tests. A test that
// writes into a child that already ended must see the daemon's behaviour (an error), not die by SIGPIPE.
#include <gtest/gtest.h>

#include "common/child_process.hpp"

int main(int argc, char** argv) {
    tarq::child_process::ignore_broken_pipe_signal();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
