/*
 * Drives the client's one-shot requests (object get, query, and creating, looking up and deleting
 * virtual databases) against the fixture's server. Callbacks fulfil a promise that Await turns
 * into a blocking result, so the tests read top to bottom although the answers arrive
 * asynchronously. The purge test instead holds the server's Modify answer, so that later batches
 * stay queued in the client while databases are deleted.
 */
#include "KeelDbFixture.h"

namespace pyr::keeldb::test {
namespace {

class KeelDbReadTest : public KeelDbFixture {
protected:
    // Waits for the one callback a read gets; returns its status code.
    template <class Result>
    static int Await(std::promise<Result>& promise, Result* result) {
        // get_future throws on a second call for the same promise, so each read needs a promise of
        // its own.
        auto future = promise.get_future();
        if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            return -100;
        }
        *result = future.get();
        // 0 says that the callback ran, not that the request succeeded: the request's own status
        // travels inside *result. On a timeout *result stays as the caller set it.
        return 0;
    }

    using Objects = std::pair<std::list<kdb::TypedObjectMsg>, int>;

    // Returns the objects together with the status code, so that a test can check a failed read
    // too.
    Objects GetObjects(const std::list<kdb::ObjectRequestMsg>& requests, uint16_t vdb) {
        std::promise<Objects> promise;
        EXPECT_TRUE(client_->Get(
            requests,
            [&promise](const std::list<kdb::TypedObjectMsg>& objects, const rpc::Status& status) {
                promise.set_value(std::make_pair(objects, status.code()));
            },
            vdb));
        Objects result;
        EXPECT_EQ(Await(promise, &result), 0);
        return result;
    }

    uint32_t CreateVDb(const std::string& name, int* code) {
        std::promise<std::pair<uint32_t, int>> promise;
        EXPECT_TRUE(client_->CreateVDb(name, [&promise](uint32_t id, const rpc::Status& status) {
            promise.set_value(std::make_pair(id, status.code()));
        }));
        std::pair<uint32_t, int> result;
        EXPECT_EQ(Await(promise, &result), 0);
        *code = result.second;
        return result.first;
    }

    static kdb::ObjectRequestMsg Ref(kdb::ObjectType type, const std::string& id) {
        kdb::ObjectRequestMsg request;
        request.set_object_type(type);
        request.set_id(id);
        return request;
    }
};

// Before Start the calls are refused although they carry a callback; after Start they are refused
// because the callback is empty.
TEST_F(KeelDbReadTest, EveryReadNeedsTheStubAndACallback) {
    MakeClient();
    auto objects = [](const std::list<kdb::TypedObjectMsg>&, const rpc::Status&) {};
    EXPECT_FALSE(client_->Get({}, objects, 1));
    EXPECT_FALSE(client_->Query(kdb::StatementMsg(), objects, 1));
    EXPECT_FALSE(client_->CreateVDb("x", [](uint32_t, const rpc::Status&) {}));
    EXPECT_FALSE(client_->DeleteVDb(
        "x", [](const rpc::Status&) {}, 0));
    EXPECT_FALSE(client_->GetVDbId("x", [](const std::list<kdb::VDbMsg>&, const rpc::Status&) {}));
    client_->Start();
    EXPECT_FALSE(client_->Get({}, {}, 1));
    EXPECT_FALSE(client_->Query(kdb::StatementMsg(), {}, 1));
    EXPECT_FALSE(client_->CreateVDb("x", {}));
    EXPECT_FALSE(client_->DeleteVDb("x", {}, 0));
    EXPECT_FALSE(client_->GetVDbId("x", {}));
    // Ten calls were refused but five entries are expected, so not every refusal writes this one.
    EXPECT_EQ(log_.Count("KLB116"), 5u);
    // An empty task passed through the client's thread gives work posted there earlier its turn
    // before the call counters are read.
    OnClientThread([]() {});
    EXPECT_EQ(server_->CallCount("Get") + server_->CallCount("CreateVDb"), 0u);
}

TEST_F(KeelDbReadTest, GetGathersEveryResponseAndVdbZeroLeavesTheFieldUnset) {
    server_->PutObject(1, kdb::CCP_SESSION, "a", "A");
    server_->PutObject(1, kdb::CCP_SESSION, "b", "B");
    Connect();
    Objects found =
        GetObjects({Ref(kdb::CCP_SESSION, "a"), Ref(kdb::CCP_SESSION, "missing"), Ref(kdb::CCP_SESSION, "b")}, 0);
    // An id that is not found is no error: three are requested, two come back in request order,
    // and the status stays 0. The objects were stored in vdb 1, so the server reads an unset vdb
    // as 1.
    EXPECT_EQ(found.second, 0);
    ASSERT_EQ(found.first.size(), 2u);
    EXPECT_EQ(found.first.front().value(), "A");
    EXPECT_EQ(found.first.back().value(), "B");
    // vdb 7 does not exist: the id went out.
    Objects none = GetObjects({Ref(kdb::CCP_SESSION, "a")}, 7);
    EXPECT_EQ(none.second, 5);
    EXPECT_TRUE(none.first.empty());

    std::promise<Objects> query;
    // Selects by id: "a" has the same type and is stored too, but must not match.
    kdb::StatementMsg statement = Statement(kdb::CCP_SESSION, {"b"}).statement();
    ASSERT_TRUE(client_->Query(
        statement,
        [&query](const std::list<kdb::TypedObjectMsg>& objects, const rpc::Status& status) {
            query.set_value(std::make_pair(objects, status.code()));
        },
        0));
    Objects matched;
    ASSERT_EQ(Await(query, &matched), 0);
    ASSERT_EQ(matched.first.size(), 1u);
    EXPECT_EQ(matched.first.front().id(), "b");
}

TEST_F(KeelDbReadTest, VirtualDatabasesAreCreatedLookedUpAndDeleted) {
    Connect();
    int code = -1;
    // vdb 1 exists from the start, so the first one created gets id 2.
    EXPECT_EQ(CreateVDb("tenant", &code), 2u);
    EXPECT_EQ(code, 0);
    // A failed creation hands the callback id 0 with the status.
    EXPECT_EQ(CreateVDb("tenant", &code), 0u);
    EXPECT_EQ(code, 6);

    std::promise<std::pair<std::list<kdb::VDbMsg>, int>> lookup;
    ASSERT_TRUE(client_->GetVDbId("tenant", [&lookup](const std::list<kdb::VDbMsg>& vdbs, const rpc::Status& status) {
        lookup.set_value(std::make_pair(vdbs, status.code()));
    }));
    std::pair<std::list<kdb::VDbMsg>, int> found;
    ASSERT_EQ(Await(lookup, &found), 0);
    ASSERT_EQ(found.first.size(), 1u);
    EXPECT_EQ(found.first.front().vdb_id(), 2u);

    std::promise<int> deleted;
    ASSERT_TRUE(client_->DeleteVDb(
        "tenant", [&deleted](const rpc::Status& status) { deleted.set_value(status.code()); }, 0));
    // Starts at -1 so that the 0 checked below must have come from the callback.
    int deleteCode = -1;
    ASSERT_EQ(Await(deleted, &deleteCode), 0);
    EXPECT_EQ(deleteCode, 0);
}

// Follows the pending gauge through two purges. It counts batches, not operations, so it drops
// only when a batch has nothing left to send.
TEST_F(KeelDbReadTest, DeletingAVdbPurgesItFromUnsentModifications) {
    Connect();
    int code = 0;
    // Ids are handed out in order from 2, so the name "vdb5" belongs to id 5, which the purge
    // below relies on.
    for (int i = 2; i <= 9; ++i) {
        CreateVDb("vdb" + std::to_string(i), &code);
    }
    // The name tells the server what to delete; the number tells the client which vdb to purge
    // from its queue.
    auto deleteVDb = [this](const std::string& name, uint16_t vdb) {
        std::promise<int> deleted;
        EXPECT_TRUE(client_->DeleteVDb(
            name, [&deleted](const rpc::Status& status) { deleted.set_value(status.code()); }, vdb));
        int result = -1;
        EXPECT_EQ(Await(deleted, &result), 0);
        return result;
    };
    server_->Hold("Modify");
    client_->Modify({Put(kdb::CCP_SESSION, "inflight", "1", {9})}, {});
    // Once the server has this call and holds its answer, the batches that follow stay in the
    // client's queue, where a purge can still change them.
    ASSERT_TRUE(server_->WaitFor([this] { return server_->CallCount("Modify") == 1; }));

    kdb::ModifyRequestMsg mixed = Put(kdb::CCP_SESSION, "both", "1", {5, 9});
    kdb::ModifyRequestMsg only5 = Put(kdb::CCP_SESSION, "only5", "1", {5});
    // Sets no vdb id, so it counts as an operation on vdb 1 and survives the purge of vdb 5.
    only5.add_modifies()->mutable_delete_()->mutable_object()->set_id("in-db-1");
    kdb::ModifyRequestMsg copyFrom5;
    copyFrom5.add_modifies()->mutable_copy()->set_vdb_id(5);
    client_->Modify({mixed}, {});
    client_->Modify({only5, copyFrom5}, {});
    EXPECT_EQ(client_->PendingRequestGauge(), 3u);
    // vdb 0 leaves the queue alone.
    EXPECT_EQ(deleteVDb("nothing", 0), 5);
    EXPECT_EQ(deleteVDb("vdb5", 5), 0);
    // Still three: the batch in flight, "both" reduced from {5, 9} to {9}, and the second queued
    // batch, which lost its put and its copy but keeps the delete in vdb 1.
    EXPECT_EQ(client_->PendingRequestGauge(), 3u);

    // A batch whose every operation targets vdb 1 goes with a purge of vdb 1 (the server keeps vdb 1 itself).
    kdb::ModifyRequestMsg inDefault;
    inDefault.add_modifies()->mutable_delete_()->mutable_object()->set_id("x");
    client_->Modify({inDefault}, {});
    EXPECT_EQ(client_->PendingRequestGauge(), 4u);
    deleteVDb("default", 1);
    // Two batches go at once: the one just added and the one that had only its delete in vdb 1
    // left. The batch in flight and "both" remain.
    EXPECT_EQ(client_->PendingRequestGauge(), 2u);

    // What is left of the queue follows the batch in flight.
    server_->Release("Modify");
    ASSERT_TRUE(Eventually([this] { return client_->PendingRequestGauge() == 0; }));
    auto batches = server_->ModifyBatches();
    ASSERT_EQ(batches.size(), 2u);
    ASSERT_EQ(batches[1].size(), 1u);
    ASSERT_EQ(batches[1][0].modifies_size(), 1);
    ASSERT_EQ(batches[1][0].modifies(0).put().vdb_ids_size(), 1);
    EXPECT_EQ(batches[1][0].modifies(0).put().vdb_ids(0), 9u);
    EXPECT_EQ(ExitRecorder::calls, 0);
}

// Removal does not keep the order: the last element takes the place of the removed one, so {5, 7,
// 9} without 5 becomes {9, 7}. An id that is absent changes nothing.
TEST(KeelDbVDbHelpers, RemoveVDbFromRepeatedField) {
    google::protobuf::RepeatedField<unsigned int> ids;
    for (unsigned id : {5u, 7u, 9u}) {
        ids.Add(id);
    }
    RemoveVDbFromRepeatedField(5, &ids);
    ASSERT_EQ(ids.size(), 2);
    EXPECT_EQ(ids.Get(0), 9u);
    EXPECT_EQ(ids.Get(1), 7u);
    RemoveVDbFromRepeatedField(4, &ids);
    EXPECT_EQ(ids.size(), 2);
}

}  // namespace
}  // namespace pyr::keeldb::test
