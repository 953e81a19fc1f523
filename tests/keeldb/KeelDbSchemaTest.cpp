/*
 * Checks how the client learns which object types the server knows, and what depends on that. The
 * type count can come from the server's version, from its schema text or from a 300-second
 * timeout; the tests hold GetSchema, GetSchemaVersion or both at the server so that the source
 * under test decides alone. Monitors, type look-ups and version constraints then build on the
 * result. The table-driven tests rebuild the client and restart the server for each case, so no
 * state carries over.
 */
#include "KeelDbFixture.h"

namespace pyr::keeldb::test {
namespace {

class KeelDbSchemaTest : public KeelDbFixture {
protected:
    // The clock is moved by hand, so the 300 seconds pass without waiting. The empty task then
    // lets the timeout's handler finish before the caller checks its effects.
    void AdvanceTimeout() {
        clock_->Advance(std::chrono::seconds(300));
        OnClientThread([]() {});
    }
};

// The tail decides how the enumeration closes after C = 217, and so whether that last enumerator
// is counted.
std::string SchemaEnding(const char* tail) {
    return std::string("message X {}\nenum ObjectType {\n  A = 215;\n  B = 216;\n  C = 217") + tail;
}

TEST_F(KeelDbSchemaTest, TheVersionTableSettlesTheCheck) {
    struct Case {
        const char* version;
        bool settles;
        uint32_t count;
    };
    const std::vector<Case> cases = {
        {"3.0.0", true, 178}, {"3.0.3", true, 179}, {"3.1.0", true, 187}, {"3.1.2.7", true, 188},
        {"3.2.0", true, 217}, {"4.0.0", false, 0},  {"", false, 0},
    };
    server_->Hold("GetSchema");
    for (const Case& c : cases) {
        server_->SetSchemaVersion(c.version);
        // Compared with the count after connecting, so that calls from earlier cases are not taken
        // for this one's.
        size_t monitorsBefore = server_->CallCount("Monitor");
        ConnectAgain(true);
        ASSERT_TRUE(Eventually([this] { return log_.Contains("Got KeelDb Server schema version"); })) << c.version;
        // The log line can appear before the handler that writes it has finished; this waits for
        // the handler.
        OnClientThread([]() {});
        EXPECT_EQ(client_->SchemaCheckDone(), c.settles) << c.version;
        EXPECT_EQ(client_->ServerObjectTypeCount(), c.count) << c.version;
        // Without a schema answer the check then waits for the 300 s timeout, which does not settle it either.
        AdvanceTimeout();
        EXPECT_TRUE(log_.Contains("Timeout on GetServerSchema request")) << c.version;
        EXPECT_EQ(client_->SchemaCheckDone(), c.settles) << c.version;
        // Monitors open only once the check has settled.
        EXPECT_EQ(
            server_->WaitFor([&] { return server_->CallCount("Monitor") > monitorsBefore; }, c.settles ? 5000 : 50),
            c.settles)
            << c.version;
        client_.reset();
        server_->DropConnections();
        // Without this, the next case's wait would find the version line of this one and return
        // too early.
        log_.Clear();
        server_->Stop();
        ASSERT_TRUE(server_->Start());
    }
}

// With both answers held, nothing but the clock can settle the check. The timeout then gives 178,
// the count that version 3.0.0 has in the table.
TEST_F(KeelDbSchemaTest, AVersionTimeoutSettlesAs300AndALateSchemaIsOnlyStored) {
    server_->Hold("GetSchema");
    server_->Hold("GetSchemaVersion");
    Connect(true);
    EXPECT_FALSE(client_->SchemaCheckDone());
    // A second version request is refused while the first is unanswered.
    EXPECT_FALSE(client_->GetServerSchemaVersion([](const std::string&, const rpc::Status&) {}));
    EXPECT_TRUE(log_.Contains("Response is still pending from the previous call to GetServerSchemaVersion"));
    AdvanceTimeout();
    EXPECT_TRUE(log_.Contains("Timeout on server schema version request"));
    EXPECT_TRUE(client_->SchemaCheckDone());
    EXPECT_EQ(client_->ServerObjectTypeCount(), 178u);
    server_->SetSchemaText(SchemaEnding(";\n}\n"));
    server_->Release("GetSchema");
    ASSERT_TRUE(Eventually([this] { return log_.Contains("Got KeelDbSchema Response"); }));
    OnClientThread([]() {});
    // The late text would give 217; an unchanged 178 shows that it no longer alters a settled
    // check.
    EXPECT_EQ(client_->ServerObjectTypeCount(), 178u);
}

TEST_F(KeelDbSchemaTest, TheSchemaTextGivesTheNumberOfItsLastEnumerator) {
    struct Case {
        std::string text;
        bool settles;
        uint32_t count;
    };
    // With the closing brace on the same line as C = 217, that enumerator is not counted and B's
    // 216 is the result.
    const std::vector<Case> cases = {
        {SchemaEnding(";\n}\n"), true, 217},
        {SchemaEnding(";}"), true, 216},
        // No enumeration at all, or none that parses: a warning, the count stays, nothing settles.
        {"message X {}\n", false, 0},
        {"enum ObjectType { A = ; }", false, 0},
    };
    server_->Hold("GetSchemaVersion");
    for (const Case& c : cases) {
        server_->SetSchemaText(c.text);
        ConnectAgain(true);
        ASSERT_TRUE(Eventually([this] { return log_.Contains("Got KeelDbSchema Response"); })) << c.text;
        OnClientThread([]() {});
        EXPECT_EQ(client_->SchemaCheckDone(), c.settles) << c.text;
        EXPECT_EQ(client_->ServerObjectTypeCount(), c.count) << c.text;
        if (!c.settles) {
            EXPECT_TRUE(log_.Contains("ObjectType enumeration")) << c.text;
        }
        client_.reset();
        log_.Clear();
        server_->Stop();
        ASSERT_TRUE(server_->Start());
    }
}

TEST_F(KeelDbSchemaTest, ObjectTypesAboveTheCountAreNotInTheSchema) {
    MakeClient(true);
    // Until the count is known, a type is reported as absent.
    EXPECT_FALSE(client_->IsObjectInServerSchema(kdb::CCP_SESSION));
    EXPECT_TRUE(log_.Contains("server schema not known yet!"));
    server_->SetSchemaVersion("3.2.0");
    server_->Hold("GetSchema");
    client_->Start();
    ASSERT_TRUE(Eventually([this] { return client_->SchemaCheckDone(); }));
    // The limit is inclusive: version 3.2.0 gives a count of 217, and type 217 still belongs to
    // the schema.
    EXPECT_TRUE(client_->IsObjectInServerSchema(static_cast<kdb::ObjectType>(217)));
    EXPECT_FALSE(client_->IsObjectInServerSchema(kdb::IP_REPUTATION_RECORD_EVENT));
}

TEST_F(KeelDbSchemaTest, VersionConstraintsCompareNumerically) {
    struct Case {
        const char* server;
        bool passes;
    };
    // The constraint is 3.1.0, compared piece by piece: 3.0.9 fails because 0 is below 1, and
    // 3.10.0 passes because 10 is above 1. A missing piece or an empty version passes; a piece
    // that is no number fails.
    const std::vector<Case> cases = {
        {"3.1.0", true}, {"3.0.9", false}, {"4.0.0", true},  {"3.10.0", true},
        {"3.1", true},   {"", true},       {"3.x.0", false}, {"2.9.9", false},
    };
    server_->Hold("GetSchema");
    for (const Case& c : cases) {
        server_->SetSchemaVersion(c.server);
        ConnectAgain(true);
        ASSERT_TRUE(Eventually([this] { return log_.Contains("Got KeelDb Server schema version"); })) << c.server;
        int failed = 0;
        ASSERT_TRUE(
            client_->SetVersionConstraint(kdb::CCP_SESSION, "3.1.0", [&failed](const kdb::ObjectType&) { ++failed; }));
        // A type keeps its first constraint. Had 9.9.9 replaced it, 4.0.0 would fail below.
        EXPECT_FALSE(client_->SetVersionConstraint(kdb::CCP_SESSION, "9.9.9", {}));
        bool passes = false;
        OnClientThread([&]() { passes = client_->CheckVersionConstraint(kdb::CCP_SESSION); });
        EXPECT_EQ(passes, c.passes) << c.server;
        EXPECT_EQ(failed, c.passes ? 0 : 1) << c.server;
        // A type without a constraint passes whatever the server's version is.
        EXPECT_TRUE(client_->CheckVersionConstraint(kdb::CONTAINER));
        if (std::string(c.server) == "3.x.0") {
            EXPECT_TRUE(log_.Contains("Unparsable version piece")) << c.server;
        }
        client_.reset();
        log_.Clear();
        server_->Stop();
        ASSERT_TRUE(server_->Start());
    }
}

// The timeout settles the type count as for 3.0.0, but constraints are compared with version "0",
// which is below 3.1.0.
TEST_F(KeelDbSchemaTest, AVersionTimeoutFailsEveryConstraint) {
    server_->Hold("GetSchema");
    server_->Hold("GetSchemaVersion");
    Connect(true);
    ASSERT_TRUE(client_->SetVersionConstraint(kdb::CCP_SESSION, "3.1.0", {}));
    AdvanceTimeout();
    ASSERT_TRUE(client_->SchemaCheckDone());
    // The server's version reads "0" now: the write of that type is dropped before sending.
    client_->Modify({Put(kdb::CCP_SESSION, "a", "1")}, {});
    EXPECT_TRUE(log_.Contains("Removing object type CCP_SESSION from Modify due to version mismatch of object"));
    EXPECT_TRUE(
        log_.Contains("Version check fails for object CCP_SESSION, server schema version = 0,object version = 3.1.0"));
    // The batch held nothing but the dropped write, so nothing stays pending.
    EXPECT_EQ(client_->PendingRequestGauge(), 0u);
}

}  // namespace
}  // namespace pyr::keeldb::test
