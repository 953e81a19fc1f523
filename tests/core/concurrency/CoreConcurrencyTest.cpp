/*
 * Runs the task queue and the command runner from several threads at once. The queue test checks
 * that tasks queued before Stop all run and keep each producer's order. The command tests check
 * that parallel children do not mix up their output, and that ending the running commands also
 * catches those about to start. That last state is process-wide and has to be lifted again
 * afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "core/CommandRunner.h"
#include "core/Locks.h"
#include "core/TaskThread.h"

namespace pyr {
namespace {

// Appends its sequence number to its producer's row. The mutex and the rows are borrowed and must
// outlive the task.
class CountingTask : public Runnable {
public:
    CountingTask(int producer, int sequence, Locks::Mutex* mutex, std::vector<std::vector<int>>* seen)
        : producer_(producer), sequence_(sequence), mutex_(mutex), seen_(seen) {}
    int Run() override {
        Locks::ScopedLock lock(*mutex_);
        (*seen_)[producer_].push_back(sequence_);
        return 0;
    }

private:
    int producer_;
    int sequence_;
    Locks::Mutex* mutex_;
    std::vector<std::vector<int>>* seen_;
};

// Tasks of different producers may interleave in any way, so only the order within one producer's
// row is checked.
TEST(CoreConcurrency, TaskThreadKeepsEachProducersOrderAndRunsEverythingQueuedBeforeStop) {
    constexpr int kProducers = 4;
    constexpr int kTasks = 500;
    Locks::Mutex mutex;
    std::vector<std::vector<int>> seen(kProducers);
    TaskThread thread;
    thread.Start();
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kTasks; ++i) {
                thread.AddTask(new CountingTask(p, i, &mutex, &seen));
            }
        });
    }
    for (auto& producer : producers) {
        producer.join();
    }
    // Stop comes after all producers are joined, because a task added later would be refused and
    // its row would come up short.
    thread.Stop();
    thread.Join();
    for (int p = 0; p < kProducers; ++p) {
        ASSERT_EQ(seen[p].size(), static_cast<size_t>(kTasks)) << p;
        for (int i = 0; i < kTasks; ++i) {
            ASSERT_EQ(seen[p][i], i);
        }
    }
}

TEST(CoreConcurrency, CommandsRunFromSeveralThreadsAtOnce) {
    // Each run must see the end of its own child's output even while siblings are being started.
    constexpr int kThreads = 4;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                std::string path = "/bin/cat";
                std::vector<char*> argv = {path.data(), nullptr};
                std::string input = "thread " + std::to_string(t) + " run " + std::to_string(i);
                char output[64];
                // Goes in as the capacity of output and comes back as the number of bytes read.
                // The check below builds its string from that length and needs no terminator.
                int length = sizeof(output);
                int rc = RunCommandWithTimeoutPYR(path.c_str(), argv.data(), output, &length, nullptr, nullptr,
                                                  input.data(), static_cast<int>(input.size()), 10);
                // cat echoes its input, and the text differs for each thread and run, so output
                // that reached the wrong caller would not compare equal.
                if (rc == 1 && std::string(output, length) == input) {
                    ++good;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(good.load(), kThreads * 5);
}

// Commands being started on several threads while the process ends are all ended: those running when the end
// begins, those whose start is under way, and those started after it.
TEST(CoreConcurrency, CommandsStartedWhileTheProcessEndsAreAllEnded) {
    constexpr int kThreads = 4;
    constexpr int kRuns = 3;
    // Shortens the wait before a child is killed to keep the test quick. The value is set back at
    // the end.
    SetChildKillGraceForTest(200);
    std::atomic<int> starting{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRuns; ++i) {
                // Short enough that a thread whose command is never ended still returns, failing the test.
                std::string path = "/bin/sleep";
                std::string seconds = "20";
                std::vector<char*> argv = {path.data(), seconds.data(), nullptr};
                // Counted before the call, so reaching four does not mean that four children are
                // running. Some starts may still be under way when the end begins, which is one of
                // the cases wanted here.
                ++starting;
                RunCommandWithTimeout(path.c_str(), argv.data(), nullptr, nullptr, nullptr, nullptr, nullptr, 0);
            }
            ++finished;
        });
    }
    EXPECT_TRUE(test::Eventually([&] { return starting.load() >= kThreads; }));
    EndRunningCommands();
    // The limit of 15 seconds is below the 20 that each sleep lasts, so a command that was left to
    // run to its end makes this fail.
    EXPECT_TRUE(test::Eventually([&] { return finished.load() == kThreads; }, 15000));
    for (auto& thread : threads) {
        thread.join();
    }
    // Must follow the joins: a run started after this would no longer be ended and would sleep its
    // full time. Without it, commands of later tests in this process would be ended too.
    ResumeCommandsForTest();
    SetChildKillGraceForTest(2000);
}

}  // namespace
}  // namespace pyr
