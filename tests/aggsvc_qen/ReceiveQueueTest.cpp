/*
 * Pins down the queue, weak-pointer and record-ownership helpers. CPQueue refuses a push when full
 * but blocks a pop when empty, LockWeakPtr throws on an expired reference, and a queued record
 * releases its buffers with its last owner. The final test combines record and queue.
 */
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>
#include <cstring>

#include "aggsvc/CPQueue.h"
#include "aggsvc/QenMsgOwnership.h"
#include "platform/rmq/rmqClient.h"
#include "qen/BsonHeader.h"

namespace {

TEST(CPQueueTest, RefusesBeyondCapacityAndTakesOneMoreOnceOneIsTaken) {
    CPQueue<int> queue(1024);
    for (int i = 0; i < 1024; ++i) ASSERT_TRUE(queue.Push(i)) << i;
    EXPECT_FALSE(queue.Push(1024));
    EXPECT_EQ(queue.Size(), 1024u);
    EXPECT_EQ(queue.Pop(), 0);
    // The pop freed one slot, which 1025 takes; the remaining order is 1 to 1023, then 1025, with
    // 1024 missing because it was refused.
    EXPECT_TRUE(queue.Push(1025));
    EXPECT_FALSE(queue.Push(1026));
    // First in, first out, the refused items nowhere.
    for (int i = 1; i < 1024; ++i) ASSERT_EQ(queue.Pop(), i);
    EXPECT_EQ(queue.Pop(), 1025);
    EXPECT_EQ(queue.Size(), 0u);
}

TEST(CPQueueTest, PopWakesOnPushFromAnotherThread) {
    CPQueue<int> queue(4);
    int got = 0;
    boost::thread consumer([&] { got = queue.Pop(); });
    EXPECT_TRUE(queue.Push(7));
    // Joining makes got readable without a lock. The test holds whether the push comes before or
    // after the consumer starts waiting.
    consumer.join();
    EXPECT_EQ(got, 7);
}

TEST(CPQueueTest, BlockedPopIsAnInterruptionPoint) {
    CPQueue<int> queue(4);
    bool interrupted = false;
    boost::thread consumer([&] {
        try {
            queue.Pop();
        } catch (const boost::thread_interrupted&) {
            interrupted = true;
        }
    });
    // An interrupt sent before the consumer reaches Pop stays pending and is raised at its next
    // interruption point, so no sleep is needed.
    consumer.interrupt();
    consumer.join();
    EXPECT_TRUE(interrupted);
}

TEST(LockWeakPtrTest, LocksALiveReferenceAndThrowsOnceItIsGone) {
    auto strong = boost::make_shared<int>(5);
    boost::weak_ptr<int> weak = strong;
    EXPECT_EQ(*LockWeakPtr(weak), 5);
    strong.reset();
    try {
        LockWeakPtr(weak);
        FAIL() << "expected pyr::Exception";
    } catch (const pyr::Exception& e) {
        EXPECT_EQ(e.message, "Unable to acquire weak pointer");
        EXPECT_EQ(e.code, 0);
    }
}

// Every owned buffer is released with the copy; ASan reports any left behind.
TEST(QueuedRecordTest, FreesEveryOwnedBufferWithTheCopy) {
    auto record = NewQueuedRecord();
    EXPECT_EQ(record->type, 0u);
    EXPECT_EQ(record->payload, nullptr);
    EXPECT_EQ(record->header, nullptr);
    record->app_type = strdup("AggSvc-Routing");
    record->app_id = strdup("id");
    record->routing_key = strdup("reply");
    record->content_type = strdup("application/protobuf");
    record->payload = malloc(16);
    record->header = pyr::NewBsonDocument();
    ASSERT_NE(record->header, nullptr);
    EXPECT_TRUE(pyr::BsonAppendString(record->header, "__TypeId__", "t"));
    CPQueue<boost::shared_ptr<rmqClientMessage>> queue(1);
    EXPECT_TRUE(queue.Push(record));
    EXPECT_FALSE(queue.Push(record));
    // From here the queue holds the last reference.
    record.reset();
    // The popped temporary lives until the comparison ends, so the string is still valid when
    // read.
    EXPECT_STREQ(pyr::FindBsonString(queue.Pop()->header, "__TypeId__"), "t");
}

}  // namespace
