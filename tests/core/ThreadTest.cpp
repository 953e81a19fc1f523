/*
 * Tests the task queue thread, the Thread class beneath its own probe, and the mutex with its
 * scoped lock. Tasks write their id into journals when they run and when they are deleted, so
 * order and ownership can be read off after Join. The Thread tests reach protected state through a
 * derived class, and the lock tests provoke real pthread errors to see how they are reported.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "core/Locks.h"
#include "core/TaskThread.h"

namespace pyr {
namespace {

// Records its runs and its deletion into shared journals.
class RecordingTask : public Runnable {
public:
    // The journals are borrowed, and the destructor writes to one of them, so both must outlive
    // the task.
    RecordingTask(int id, std::vector<int>* runs, std::vector<int>* deletions, bool throws = false)
        : id_(id), runs_(runs), deletions_(deletions), throws_(throws) {}
    ~RecordingTask() override { deletions_->push_back(id_); }
    int Run() override {
        runs_->push_back(id_);
        // The run is recorded before the throw, so a failing task still shows up in the run
        // journal.
        if (throws_) {
            throw std::runtime_error("task failed");
        }
        return 0;
    }

private:
    int id_;
    std::vector<int>* runs_;
    std::vector<int>* deletions_;
    bool throws_;
};

class TaskThreadTest : public ::testing::Test {
protected:
    // The log level is static, so the teardown sets it back to 4 for the tests that follow.
    void SetUp() override { Logger::logLevel = 5; }
    void TearDown() override { Logger::logLevel = 4; }
    // The caller hands the result to AddTask, which takes over its deletion, and so does not
    // delete it.
    RecordingTask* Task(int id, bool throws = false) { return new RecordingTask(id, &runs_, &deletions_, throws); }

    // As fixture members these outlive the threads made in a test body, and with them the tasks
    // those threads delete.
    std::vector<int> runs_;
    std::vector<int> deletions_;
    test::LogCapture capture_;
};

TEST_F(TaskThreadTest, RunsTasksInOrderAndDeletesEachAfterItRan) {
    // Queued before the thread starts and with Stop already requested: all still run, then the loop ends.
    auto* thread = new TaskThread();
    thread->AddTask(Task(1));
    thread->AddTask(Task(2));
    thread->AddTask(Task(3));
    thread->Stop();
    thread->Start();
    thread->Join();
    // The journals have no lock of their own. Reading them is fine here because Join has returned
    // and the worker no longer writes.
    EXPECT_EQ(runs_, std::vector<int>({1, 2, 3}));
    EXPECT_EQ(deletions_, std::vector<int>({1, 2, 3}));
    EXPECT_EQ(capture_.Count("is going to run task"), 3u);
    EXPECT_TRUE(capture_.Contains("stopped processing tasks"));
    delete thread;
}

TEST_F(TaskThreadTest, TaskAddedWhileRunningAndAfterStop) {
    TaskThread thread;
    thread.Start();
    thread.AddTask(Task(1));
    for (int i = 0; i < 500 && deletions_.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    thread.Stop();
    // A task refused after Stop still belongs to the thread: it is deleted without being run, so
    // id 2 appears among the deletions but not among the runs.
    thread.AddTask(Task(2));
    thread.Join();
    EXPECT_EQ(runs_, std::vector<int>({1}));
    EXPECT_EQ(deletions_, std::vector<int>({1, 2}));
    EXPECT_TRUE(capture_.Contains("TaskThread already stopped and it should not accept task anymore"));
}

// Neither a null task nor a throwing one ends the loop. Task 2 runs after both, and the task that
// threw is deleted like the others.
TEST_F(TaskThreadTest, NullTaskAndThrowingTaskAreLogged) {
    TaskThread thread;
    thread.AddTask(nullptr);
    thread.AddTask(Task(1, true));
    thread.AddTask(Task(2));
    thread.Stop();
    thread.Start();
    thread.Join();
    EXPECT_EQ(runs_, std::vector<int>({1, 2}));
    EXPECT_EQ(deletions_, std::vector<int>({1, 2}));

    char self[32];
    // The log lines name the thread by its address, so the expected text is built from the same
    // address with %p.
    std::snprintf(self, sizeof(self), "%p", static_cast<void*>(&thread));
    EXPECT_EQ(capture_.Count("errorCode=\"QEN10044\"] TaskThread [" + std::string(self) + "] got null task "), 1u);
    auto entries = capture_.Entries();
    int thrown = 0;
    for (const auto& e : entries) {
        if (e.line.find("errorCode=\"QEN10070\"") != std::string::npos) {
            ++thrown;
            EXPECT_EQ(e.priority, 179);
            // The task's address is not kept by the test, so the line is matched in two pieces,
            // before and after it.
            EXPECT_NE(e.line.find("] TaskThread [" + std::string(self) + "] : task ["), std::string::npos);
            EXPECT_NE(e.line.find("] threw exception "), std::string::npos);
        }
    }
    EXPECT_EQ(thrown, 1);
}

// The thread is never started, so leaving the inner scope makes the destructor delete what is
// queued, in queue order and without running it.
TEST_F(TaskThreadTest, DestructorDeletesTasksNeverRun) {
    {
        TaskThread thread;
        thread.AddTask(Task(1));
        thread.AddTask(Task(2));
    }
    EXPECT_TRUE(runs_.empty());
    EXPECT_EQ(deletions_, std::vector<int>({1, 2}));
}

// Exposes the protected state so that waits and attributes can be checked.
class ProbeThread : public Thread {
public:
    explicit ProbeThread(size_t stackSize = 0) : Thread(true, nullptr, stackSize) {}
    size_t StackSize() {
        size_t size = 0;
        pthread_attr_getstacksize(&attributes_, &size);
        return size;
    }
    // Wait is called with the mutex held, as a condition wait requires. It gives the mutex up
    // while it sleeps, otherwise SignalLocked could never get in. The result is 0 for a timeout
    // and 1 for a signal.
    int WaitLocked(int seconds) {
        pthread_mutex_lock(&mutex_);
        int result = Wait(seconds);
        pthread_mutex_unlock(&mutex_);
        return result;
    }
    void SignalLocked() {
        pthread_mutex_lock(&mutex_);
        Signal();
        pthread_mutex_unlock(&mutex_);
    }
};

// Join and Cancel need a started thread, and Start refuses a second call. These misuse errors
// carry code 0, as no system call failed. The id reads as 0xFFFFFFFF until the thread is started.
TEST(Thread, StateErrors) {
    ProbeThread thread;
    EXPECT_EQ(thread.GetId(), 0xFFFFFFFFu);
    for (auto op : {&Thread::Join, &Thread::Cancel}) {
        try {
            (thread.*op)();
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(e.message, "Thread not started yet");
            EXPECT_EQ(e.code, 0);
        }
    }
    thread.Start();
    EXPECT_NE(thread.GetId(), 0xFFFFFFFFu);
    try {
        thread.Start();
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.message, "thread has been started");
        EXPECT_EQ(e.code, 0);
    }
    thread.Join();
}

TEST(Thread, FailedCreationThrowsAndLeavesTheThreadUnstarted) {
    // No address space holds a stack of a petabyte.
    ProbeThread thread(size_t(1) << 50);
    try {
        thread.Start();
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.message, "pthread_create");
        // Unlike the misuse errors, this one carries a nonzero code from the failed call.
        EXPECT_NE(e.code, 0);
    }
    EXPECT_EQ(thread.GetId(), 0xFFFFFFFFu);
    EXPECT_THROW(thread.Join(), Exception);
}

// A requested size counts only above 131072 bytes. Exactly 131072 leaves the same default as a
// request for 0, while 131073 is applied to the byte.
TEST(Thread, StackSizeAboveTheDefaultLimitOnly) {
    size_t systemDefault = ProbeThread(0).StackSize();
    EXPECT_EQ(ProbeThread(131072).StackSize(), systemDefault);
    EXPECT_EQ(ProbeThread(131073).StackSize(), 131073u);
}

TEST(Thread, WaitTimesOutOrReturnsOnSignal) {
    ProbeThread thread;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(thread.WaitLocked(1), 0);
    // The bound is 100 ms short of the second asked for, to leave some slack in the timing.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));

    std::atomic<bool> done{false};
    // The signal is repeated because a condition variable does not remember one sent while nobody
    // waits. A single signal could come before the wait below and be lost.
    std::thread signaller([&] {
        while (!done) {
            thread.SignalLocked();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // Zero seconds is not an immediate timeout: the wait still ends with 1, by the signal.
    EXPECT_EQ(thread.WaitLocked(0), 1);
    EXPECT_EQ(thread.WaitLocked(5), 1);
    done = true;
    signaller.join();
}

TEST(Thread, SignalsBlockedInStartedThreads) {
    struct MaskProbe : Runnable {
        int Run() override {
            // With a null set this changes nothing and just reads the calling thread's mask, so it
            // has to be called from inside Run.
            pthread_sigmask(SIG_BLOCK, nullptr, &mask);
            return 0;
        }
        sigset_t mask;
    };
    auto* probe = new MaskProbe();
    Thread thread(true, probe, 0);
    thread.Start();
    thread.Join();
    for (int sig : {SIGINT, SIGTERM, SIGABRT}) {
        EXPECT_EQ(sigismember(&probe->mask, sig), 1) << sig;
    }
}

// Four threads add 1000 each without an atomic, so a lock that failed to exclude could lose
// increments and end below 4000.
TEST(Locks, MutexExcludesAndScopedLockReleases) {
    Locks::Mutex mutex;
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                Locks::ScopedLock lock(mutex);
                ++counter;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 4000);
    // A trylock that succeeds shows that the last ScopedLock let go. It also takes the mutex,
    // hence the unlock after it.
    EXPECT_EQ(pthread_mutex_trylock(mutex.NativeHandle()), 0);
    pthread_mutex_unlock(mutex.NativeHandle());
}

TEST(Locks, ExceptionTextAndFailingUnlockReportedOnStderr) {
    Locks::LockException busy(EBUSY);
    EXPECT_EQ(busy.code, EBUSY);
    EXPECT_EQ(std::string(busy.what()), std::string("LockException: ") + std::strerror(EBUSY));

    // An error-checking mutex makes the release of a mutex no longer held fail, as a corrupted one would.
    Locks::Mutex mutex;
    // The type of a pthread mutex is fixed when it is initialised, so the one inside the object is
    // destroyed and set up again in place.
    pthread_mutex_destroy(mutex.NativeHandle());
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(mutex.NativeHandle(), &attributes);
    pthread_mutexattr_destroy(&attributes);

    // Capturing has to span the whole block, because the message is printed when the scoped lock
    // is destroyed at its end.
    testing::internal::CaptureStderr();
    {
        Locks::ScopedLock lock(mutex);
        // Unlocks behind the scoped lock's back. Its own unlock then gets EPERM, which it writes
        // to stderr instead of throwing from a destructor.
        pthread_mutex_unlock(mutex.NativeHandle());
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, std::string("failed to mutex unlock: LockException: ") + std::strerror(EPERM) + "\n");

    // A relock of an error-checking mutex held by this thread fails, and ScopedLock throws holding nothing.
    mutex.Lock();
    try {
        Locks::ScopedLock again(mutex);
        ADD_FAILURE() << "no exception";
    } catch (const Locks::LockException& e) {
        EXPECT_EQ(e.code, EDEADLK);
    }
    // Releases the one hold taken by mutex.Lock(). The failed relock added none.
    pthread_mutex_unlock(mutex.NativeHandle());
}

}  // namespace
}  // namespace pyr
