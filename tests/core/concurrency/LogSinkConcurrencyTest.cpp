#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/Logger.h"
#include "tests/support/LogCapture.h"

namespace pyr {
namespace {

// Captures end while a thread they did not start goes on logging, as a vertical's fetcher that outlives a test
// does: each capture receives records while it lives, and its end waits for the record it is being handed (the
// sanitizers see a record written into a capture that has ended).
TEST(LogSinkConcurrency, CapturesEndSafelyWhileAnotherThreadLogs) {
    const int savedLevel = Logger::logLevel.load();
    Logger::logLevel = 3;
    std::atomic<bool> stop{false};
    std::thread logger([&] {
        while (!stop) Logger(3).put("[Core][%s] a record", "test");
    });
    for (int i = 0; i < 200; ++i) {
        test::LogCapture capture;
        while (capture.Entries().empty()) std::this_thread::yield();
        EXPECT_NE(capture.Entries().front().line.find("a record"), std::string::npos) << i;
    }
    stop = true;
    logger.join();
    Logger::logLevel = savedLevel;
}

}  // namespace
}  // namespace pyr
