#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Eventually.h"
#include "base/LogQueue.h"

namespace pyr {
namespace {

using Line = std::pair<int, std::string>;

// A sink that keeps what it is handed and, while closed, holds the writer inside the call, as syslog(3) waits in
// its send to a /dev/log that nobody reads.
class GatedSink {
public:
    void Emit(int priority, const std::string& line) {
        std::unique_lock<std::mutex> lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        lines_.emplace_back(priority, line);
        changed_.notify_all();
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Bounded waits for facts; false when the bound passes.
    bool WaitEntered(size_t n) {
        return WaitFor([&] { return entered_ >= n; });
    }
    bool WaitLines(size_t n) {
        return WaitFor([&] { return lines_.size() >= n; });
    }
    std::vector<Line> Lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    LogQueue::Emitter Emitter() {
        return [this](int priority, const std::string& line) { Emit(priority, line); };
    }

private:
    template <class Fact>
    bool WaitFor(Fact fact) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), fact);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    size_t entered_ = 0;
    std::vector<Line> lines_;
};

constexpr int kReportPriority = 180;

bool Report(unsigned long long dropped, int& priority, std::string& line) {
    priority = kReportPriority;
    line = "dropped " + std::to_string(dropped);
    return true;
}

// Ten bytes each, with a priority of its own.
Line Numbered(int n) {
    char text[24];
    std::snprintf(text, sizeof(text), "record-%03d", n);
    return {n, text};
}

// The writer stalls inside the sink on the first line; the rest wait in the queue up to its bounds (the line being
// written counts) and are dropped past them. Once the sink drains, the kept lines come in order with their
// priorities, then one report of the count; a line written after it comes after it, with no second report.
TEST(LogQueue, AStalledSinkKeepsWhatTheBoundsAllowAndReportsTheDropsOnceItDrains) {
    struct Case {
        const char* name;
        LogQueue::Bounds bounds;
        int kept;
    };
    const Case cases[] = {
        {"by records", {4, 1000}, 4},
        {"by bytes", {100, 35}, 3},
        {"a line that fills the bytes exactly", {100, 40}, 4},
    };
    for (const Case& c : cases) {
        GatedSink sink;
        LogQueue queue(sink.Emitter(), &Report, c.bounds);
        const int written = 10;
        // On a thread of its own, so that a write that waits for the sink fails the test rather than hanging it.
        std::atomic<bool> returned{false};
        std::thread caller([&] {
            queue.Write(Numbered(0).first, Numbered(0).second);
            sink.WaitEntered(1);
            for (int n = 1; n < written; ++n) {
                queue.Write(Numbered(n).first, Numbered(n).second);
            }
            returned = true;
        });
        EXPECT_TRUE(test::Eventually([&] { return returned.load(); })) << c.name;
        EXPECT_EQ(queue.Dropped(), static_cast<unsigned long long>(written - c.kept)) << c.name;

        sink.Open();
        caller.join();
        ASSERT_TRUE(sink.WaitLines(c.kept + 1)) << c.name;
        queue.Write(Numbered(50).first, Numbered(50).second);
        ASSERT_TRUE(queue.Stop(std::chrono::seconds(10))) << c.name;
        std::vector<Line> expected;
        for (int n = 0; n < c.kept; ++n) {
            expected.push_back(Numbered(n));
        }
        expected.emplace_back(kReportPriority, "dropped " + std::to_string(written - c.kept));
        expected.push_back(Numbered(50));
        EXPECT_EQ(sink.Lines(), expected) << c.name;
        EXPECT_EQ(queue.Dropped(), 0u) << c.name;
    }
}

// Lines from many threads all come through, each thread's in its order; the stop returns once the sink has them
// all, and a line written after it goes to the sink at once, on the caller's thread.
TEST(LogQueue, AFlowingSinkTakesEveryLineInEachWritersOrderAndTheStopDrainsIt) {
    std::mutex mutex;
    std::vector<std::string> lines;
    LogQueue queue(
        [&](int, const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(line);
        },
        &Report, {1u << 20, 1u << 30});
    const int threads = 4;
    const int each = 500;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&queue, t] {
            for (int n = 0; n < each; ++n) {
                queue.Write(6, std::to_string(t) + " " + std::to_string(n));
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    ASSERT_TRUE(queue.Stop(std::chrono::seconds(10)));
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(lines.size(), static_cast<size_t>(threads * each));
        std::vector<int> next(threads, 0);
        for (const std::string& line : lines) {
            int t = std::stoi(line.substr(0, line.find(' ')));
            EXPECT_EQ(std::stoi(line.substr(line.find(' ') + 1)), next[t]++) << line;
        }
    }
    queue.Write(6, "after the stop");
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(lines.back(), "after the stop");
    EXPECT_EQ(queue.Dropped(), 0u);
}

// A stop while the sink stalls gives up at its bound; lines written after it are dropped and counted rather than
// waiting on the sink, and a second stop answers the same at once. Should the sink resume, the writer still hands it
// what it held and the count (the queue's end waits for that).
TEST(LogQueue, AStopWhileTheSinkStallsGivesUpAndLaterLinesAreDropped) {
    GatedSink sink;
    {
        LogQueue queue(sink.Emitter(), &Report, {8, 1000});
        queue.Write(1, "held in the sink");
        ASSERT_TRUE(sink.WaitEntered(1));
        queue.Write(2, "queued behind it");
        EXPECT_FALSE(queue.Stop(std::chrono::milliseconds(50)));
        std::atomic<bool> returned{false};
        std::thread caller([&] {
            queue.Write(3, "after the stop");
            returned = true;
        });
        EXPECT_TRUE(test::Eventually([&] { return returned.load(); }));
        EXPECT_EQ(queue.Dropped(), 1u);
        EXPECT_FALSE(queue.Stop(std::chrono::seconds(10)));
        sink.Open();
        caller.join();
    }
    const std::vector<Line> expected = {
        {1, "held in the sink"}, {2, "queued behind it"}, {kReportPriority, "dropped 1"}};
    EXPECT_EQ(sink.Lines(), expected);
}

}  // namespace
}  // namespace pyr
