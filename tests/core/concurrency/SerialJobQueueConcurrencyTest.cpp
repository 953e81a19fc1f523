#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/SerialJobQueue.h"

namespace pyr {
namespace {

// Posters on several threads, an idle wait among them: each poster's jobs run in its own order, one at a time.
TEST(SerialJobQueueConcurrencyTest, PostersKeepTheirOrder) {
    constexpr int kPosters = 4;
    constexpr int kJobs = 200;
    SerialJobQueue queue([](const char*) { ADD_FAILURE() << "no job throws"; });
    std::vector<std::vector<int>> seen(kPosters);  // written by the queue's thread only
    int running = 0;
    bool overlapped = false;
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            for (int j = 0; j < kJobs; ++j) {
                queue.Post([&, p, j] {
                    overlapped = overlapped || ++running != 1;
                    seen[p].push_back(j);
                    --running;
                });
                if (j == kJobs / 2) queue.WaitUntilIdleForTest();
            }
        });
    }
    for (std::thread& t : posters) t.join();
    queue.WaitUntilIdleForTest();
    EXPECT_FALSE(overlapped);
    for (int p = 0; p < kPosters; ++p) {
        ASSERT_EQ(seen[p].size(), static_cast<size_t>(kJobs));
        for (int j = 0; j < kJobs; ++j) EXPECT_EQ(seen[p][j], j);
    }
    EXPECT_TRUE(queue.Stop(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace pyr
