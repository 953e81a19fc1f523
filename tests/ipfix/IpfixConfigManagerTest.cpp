/*
 * Drives an IPFIX configuration manager with store and delete updates and checks what its tables,
 * its log and its vif-to-profile map hold afterwards. A fake database client keeps the two
 * callbacks the manager registers, so a test decides when updates arrive and when the barrier
 * applies them. Updates only queue up until that barrier, so an expectation about tables or
 * assignments has to follow one. The filter list names the vifs that can be given a profile, and
 * the tests vary whether filters or profiles come first. The table-driven tests build a fresh
 * manager for each case and call its callbacks directly.
 */
#include <gtest/gtest.h>

#include "IpfixProfileSupport.h"
#include "LogCapture.h"
#include "base/Logger.h"
#include "keeldb/KeelDbClientInterface.h"

namespace pyr::test {
namespace {

using ipfix::CTarnIpfixConfigManager;

// Records what the manager registers and lets the test push monitor updates and barriers.
class FakeKeelDbClient : public keeldb::KeelDbClientInterface {
public:
    // Both callbacks are copied even when registerResult is false, so the return value is the only
    // sign of refusal and Push still works on a refusing client.
    bool RegisterMonitorCallback(uint32_t module, boost::function<void(keeldb::MonitorUpdateMsg const&)> const& update,
                                 boost::function<void()> const& barrier, uint16_t vdb) override {
        module_ = module;
        vdb_ = vdb;
        update_ = update;
        barrier_ = barrier;
        return registerResult;
    }
    // Each call replaces the recorded statements, so the tests see the last configuration only.
    // The second list is ignored, and the call succeeds even after a refused registration.
    bool ConfigureMonitor(std::list<keeldb::MonitorStatementMsg> const& add,
                          std::list<keeldb::MonitorStatementMsg> const&, uint32_t module, uint16_t vdb) override {
        statements.assign(add.begin(), add.end());
        configuredModule = module;
        configuredVdb = vdb;
        return true;
    }
    // Delivers the updates synchronously and in list order, then one barrier for the whole batch.
    // With barrier false the updates stay pending in the manager. The manager must have registered
    // first, because calling an empty boost::function throws.
    void Push(const std::vector<keeldb::MonitorUpdateMsg>& updates, bool barrier = true) {
        for (const auto& update : updates) update_(update);
        if (barrier) barrier_();
    }

    // The overrides from here to Start only make the class concrete. They drop their callbacks
    // without calling them, and those that return a result report false, so code that came to
    // depend on one would see a refusal and wait for an answer in vain.
    void AddChannelStatusCallback(boost::function<void(bool)> const&) override {}
    bool AddMonitorSession(uint16_t) override { return false; }
    bool RemoveMonitorSession(uint16_t) override { return false; }
    bool EnableMonitorSessionCreation() override { return false; }
    bool UpdateMonitor(std::list<keeldb::MonitorStatementUpdateMsg> const&, uint16_t) override { return false; }
    bool GetServerSchemaVersion(boost::function<void(std::string const&, rpc::Status const&)> const&) override {
        return false;
    }
    bool GetServerSchema(
        boost::function<void(std::string const&, std::string const&, rpc::Status const&)> const&) override {
        return false;
    }
    void Modify(std::list<keeldb::ModifyRequestMsg> const&, boost::function<void()> const&) override {}
    bool Get(std::list<keeldb::ObjectRequestMsg> const&,
             boost::function<void(std::list<keeldb::TypedObjectMsg> const&, rpc::Status const&)> const&,
             uint16_t) override {
        return false;
    }
    bool Query(keeldb::StatementMsg const&,
               boost::function<void(std::list<keeldb::TypedObjectMsg> const&, rpc::Status const&)> const&,
               uint16_t) override {
        return false;
    }
    bool CreateVDb(std::string const&, boost::function<void(uint32_t, rpc::Status const&)> const&) override {
        return false;
    }
    bool DeleteVDb(std::string const&, boost::function<void(rpc::Status const&)> const&, uint16_t) override {
        return false;
    }
    bool GetVDbId(std::string const&,
                  boost::function<void(std::list<keeldb::VDbMsg> const&, rpc::Status const&)> const&) override {
        return false;
    }
    bool Echo(std::string const&, boost::function<void(std::string const&, rpc::Status const&)> const&) override {
        return false;
    }
    void Start() override {}

    // Read at the moment of registration, so a test that wants a refusal has to set it before
    // RegisterKeeldbMonitor.
    bool registerResult = true;
    // The zero defaults differ from the expected module 3 and vdb 1, so a call that never came
    // cannot pass for a correct one.
    uint32_t module_ = 0;
    uint16_t vdb_ = 0;
    std::vector<keeldb::MonitorStatementMsg> statements;
    uint32_t configuredModule = 0;
    uint16_t configuredVdb = 0;

private:
    // Empty until RegisterMonitorCallback has run.
    boost::function<void(keeldb::MonitorUpdateMsg const&)> update_;
    boost::function<void()> barrier_;
};

class IpfixConfigManagerTest : public IpfixTestHost {
protected:
    // The log level is raised before the manager is built, so its construction and registration
    // already run at level 5. Registration happens here, which lets every test push through
    // client_ at once.
    void SetUp() override {
        IpfixTestHost::SetUp();
        Logger::logLevel = 5;
        manager_ = std::make_unique<CTarnIpfixConfigManager>();
        manager_->RegisterKeeldbMonitor(client_);
    }
    // The manager goes first, while the host and the client it registered with still exist. The
    // log level outlives the fixture, so it is put back to a fixed 4 for the tests that follow.
    void TearDown() override {
        manager_.reset();
        Logger::logLevel = 4;
        IpfixTestHost::TearDown();
    }

    // The list is the complete set of wanted vifs, not an addition: Filters({"X"}) after
    // Filters({"X", "Y"}) drops Y.
    void Filters(std::vector<std::string> vifs) { manager_->UpdateFilters(vifs); }
    // Gives only the high half of the uuid, enough here because the tests leave the low half at 0.
    // A vif without a profile reads "-".
    std::string ProfileOf(const std::string& vif) {
        auto profile = manager_->GetVifProfile(vif);
        return profile ? std::to_string(profile->GetUuid().hi) : "-";
    }

    FakeKeelDbClient client_;
    std::unique_ptr<CTarnIpfixConfigManager> manager_;
};

TEST_F(IpfixConfigManagerTest, RegistersModule3WithSixStatementsInOrder) {
    EXPECT_EQ(client_.module_, 3u);
    EXPECT_EQ(client_.vdb_, 1u);
    EXPECT_EQ(client_.configuredModule, 3u);
    EXPECT_EQ(client_.configuredVdb, 1u);
    std::vector<int> types;
    for (const auto& statement : client_.statements) {
        types.push_back(statement.statement().object_type());
        EXPECT_TRUE(statement.has_initial() && statement.initial());
    }
    // Compared as a sequence, so the same six types in another order fail.
    EXPECT_EQ(types, (std::vector<int>{31, 61, 62, 130, 2, 1}));
}

TEST_F(IpfixConfigManagerTest, RefusedRegistrationIsLoggedAndTheMonitorStillConfigured) {
    // A second client is needed because the fixture's own has already accepted its registration in
    // SetUp.
    FakeKeelDbClient refusing;
    refusing.registerResult = false;
    LogCapture log;
    CTarnIpfixConfigManager other;
    other.RegisterKeeldbMonitor(refusing);
    EXPECT_TRUE(log.Contains("QEN11006"));
    EXPECT_TRUE(log.Contains("Unable to register Keel client callback"));
    EXPECT_EQ(refusing.statements.size(), 6u);
}

TEST_F(IpfixConfigManagerTest, NothingChangesBeforeTheBarrier) {
    Filters({"X"});
    client_.Push({StoreUpdate(62, ProfileValue(ProfileShape(1).Vifs({"X"})))}, false);
    EXPECT_TRUE(manager_->GetProfiles().empty());
    EXPECT_EQ(manager_->Pending().firewallAdditions.size(), 1u);
    // An empty batch still fires the barrier, which applies the update left pending by the first
    // push.
    client_.Push({});
    EXPECT_EQ(manager_->GetProfiles().size(), 1u);
    EXPECT_EQ(ProfileOf("X"), "1");
}

TEST_F(IpfixConfigManagerTest, DeleteAndAdditionOfOneUuidUpdateTheProfileInPlace) {
    Filters({"X"});
    client_.Push({StoreUpdate(62, ProfileValue(ProfileShape(1).Priority(5).Vifs({"X"})))});
    // Held across the second batch so that the comparison below is one of object identity: code
    // that already has this pointer must see the new priority. The batch goes from 5 to 6, through
    // a delete, to 7.
    auto before = manager_->GetProfile({1, 0});
    // A change delivered with its old value, and a delete with an addition of the same uuid.
    client_.Push({StoreUpdate(62, ProfileValue(ProfileShape(1).Priority(6).Vifs({"X"})),
                              ProfileValue(ProfileShape(1).Priority(5).Vifs({"X"}))),
                  DeleteUpdate(62, ProfileValue(ProfileShape(1))),
                  StoreUpdate(62, ProfileValue(ProfileShape(1).Priority(7).Vifs({"X"})))});
    auto after = manager_->GetProfile({1, 0});
    EXPECT_EQ(before.get(), after.get());
    EXPECT_EQ(after->GetPriority(), 7u);  // the later addition wins
    EXPECT_EQ(ProfileOf("X"), "1");
}

TEST_F(IpfixConfigManagerTest, DeleteCarryingOnlyItsOldValueIsApplied) {
    Filters({"X"});
    client_.Push({StoreUpdate(62, ProfileValue(ProfileShape(1).Vifs({"X"})))});
    LogCapture log;
    quorin::pyr::keeldb::MonitorUpdateMsg bare = DeleteUpdate(62, "");
    // Clearing the field removes its presence as well as its content, leaving a delete that cannot
    // say which object it means. It is logged and profile 1 stays.
    bare.clear_old_value();
    client_.Push({bare});
    EXPECT_TRUE(log.Contains("ipfix:Received monitor response without a value"));
    EXPECT_EQ(manager_->GetProfiles().size(), 1u);
    client_.Push({DeleteUpdate(62, ProfileValue(ProfileShape(1)))});
    EXPECT_TRUE(manager_->GetProfiles().empty());
    EXPECT_EQ(ProfileOf("X"), "-");
}

TEST_F(IpfixConfigManagerTest, BarrierAfterCollectorUpdatesAloneLeavesTheMap) {
    client_.Push({StoreUpdate(62, ProfileValue(ProfileShape(1).Vifs({"X"})))});
    Filters({"X"});
    auto profile = manager_->GetProfile({1, 0});
    Filters({});  // the in-use flag stays set until a rebuild recomputes it
    ASSERT_TRUE(profile->IsInUse());
    // The stale in-use flag serves as the witness here. If a collector change triggered a rebuild,
    // the flag would drop to false, as it does after the container update below.
    client_.Push({StoreUpdate(61, CollectorValue(9, {1})), DeleteUpdate(61, CollectorValue(8, {1}))});
    EXPECT_TRUE(profile->IsInUse());
    client_.Push({StoreUpdate(31, ContainerValue(5))});
    EXPECT_FALSE(profile->IsInUse());
}

TEST_F(IpfixConfigManagerTest, MalformedValuesAreLoggedAndLoseOnlyThemselves) {
    LogCapture log;
    // All three travel in one batch, so the container stored at the end proves that neither the
    // unparsable profile nor the unknown type stops the updates behind it.
    client_.Push(
        {StoreUpdate(62, std::string("\xff\xff\xff", 3)), StoreUpdate(5, "x"), StoreUpdate(31, ContainerValue(5))});
    EXPECT_TRUE(log.Contains("ipfix:createPendingUpdateMsg: caught std exception"));
    EXPECT_TRUE(log.Contains("ipfix:monitorCallback: unexpected keeldb object type 5"));
    EXPECT_TRUE(log.Contains("ipfix:Unexpected keeldb object type in callback: 5"));
    EXPECT_EQ(manager_->GetContainerTable().GetContainers().size(), 1u);
}

// Container, relation, port and switch tables as the update pass fills them.
TEST_F(IpfixConfigManagerTest, ContainerVifsComeFromItsSwitchThenItsRelatedPorts) {
    struct Case {
        const char* name;
        std::vector<keeldb::MonitorUpdateMsg> updates;
        std::vector<std::string> vifs;
        // False does not only mean an unknown container: in the third case container 5 is stored,
        // yet no vif can be found for it.
        bool found;
    };
    // In the first case ports 21 and 22 belong to switch 5 and give a, b. The relations of ports
    // 21 and 23 then add a, c, although 23's arrived first. The result is a, b, a, c, with a
    // listed twice because the two sources are not merged.
    const std::vector<Case> cases = {
        {"switch ports first, duplicates kept",
         {StoreUpdate(31, ContainerValue(5)), StoreUpdate(1, SwitchValue(5)), StoreUpdate(2, PortValue(21, "a", 5)),
          StoreUpdate(2, PortValue(22, "b", 5)), StoreUpdate(2, PortValue(23, "c")),
          StoreUpdate(130, RelationValue(23, {5})), StoreUpdate(130, RelationValue(21, {5}))},
         {"a", "b", "a", "c"},
         true},
        {"relation of entity type 2 ignored, one without type stored",
         {StoreUpdate(31, ContainerValue(5)), StoreUpdate(2, PortValue(21, "a")), StoreUpdate(2, PortValue(22, "b")),
          StoreUpdate(130, RelationValue(21, {5}, 2)), StoreUpdate(130, RelationValue(22, {5}))},
         {"b"},
         true},
        {"switch of another selector never stored",
         {StoreUpdate(31, ContainerValue(5)), StoreUpdate(1, SwitchValue(5, 2)), StoreUpdate(2, PortValue(21, "a", 5))},
         {},
         false},
        {"port without vif keeps its entry",
         {StoreUpdate(31, ContainerValue(5)), StoreUpdate(2, PortValue(21, "a")),
          StoreUpdate(130, RelationValue(21, {5})), StoreUpdate(2, PortValue(21, ""), PortValue(21, "a"))},
         {"a"},
         true},
        {"removed container is not found",
         {StoreUpdate(31, ContainerValue(5)), StoreUpdate(2, PortValue(21, "a")),
          StoreUpdate(130, RelationValue(21, {5})), DeleteUpdate(31, ContainerValue(5))},
         {},
         false},
    };
    for (const auto& c : cases) {
        CTarnIpfixConfigManager manager;
        // A barrier after each update makes the list order the order of application, unlike Push,
        // which applies a whole batch at one barrier.
        for (const auto& update : c.updates) {
            manager.monitorCallback(update);
            manager.barrierCallback();
        }
        std::vector<std::string> vifs;
        EXPECT_EQ(manager.GetContainerTable().GetContainerVifs({5, 0}, vifs), c.found) << c.name;
        EXPECT_EQ(vifs, c.vifs) << c.name;
    }
}

TEST_F(IpfixConfigManagerTest, RelationUpdateReplacesTheListAndEarlierCopiesKeepTheirs) {
    client_.Push({StoreUpdate(130, RelationValue(21, {5, 6}))});
    // This copy of the table shares its lists through pointers. Had the second update edited the
    // list in place, the copy would show one entry instead of the two it was taken with.
    auto before = manager_->GetEntityGroupRelationTable().GetEntityGroupRelations();
    client_.Push({StoreUpdate(130, RelationValue(21, {7}))});
    auto after = manager_->GetEntityGroupRelationTable().GetEntityGroupRelations();
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before.begin()->second->size(), 2u);
    ASSERT_EQ(after.begin()->second->size(), 1u);
    EXPECT_EQ(after.begin()->second->front().hi, 7u);
}

// Uuids whose table order (bytes 7..0 first) differs from their numeric order: 0x0100 sorts before 0x0002.
constexpr uint64_t kFirstInTable = 0x0100;
// By number 256 is above 2, but the table order looks at the low byte before the next one, and
// 0x00 is below 0x02.
constexpr uint64_t kSecondInTable = 0x0002;

TEST_F(IpfixConfigManagerTest, EqualPrioritiesGoToTheProfileFirstInTableOrder) {
    // Guards the premise: if the table order changed, the test stops here instead of failing later
    // for an unclear reason.
    ASSERT_TRUE(dfw::uuidTableLess()({kFirstInTable, 0}, {kSecondInTable, 0}));
    // Pushed in reverse table order, so that arrival order cannot explain the winner.
    client_.Push({StoreUpdate(62, ProfileValue(ProfileShape(kSecondInTable).Priority(3).Vifs({"X"}))),
                  StoreUpdate(62, ProfileValue(ProfileShape(kFirstInTable).Priority(3).Vifs({"X"})))});
    Filters({"X"});  // AddVif
    EXPECT_EQ(ProfileOf("X"), std::to_string(kFirstInTable));
    client_.Push({StoreUpdate(31, ContainerValue(5))});  // a rebuild
    EXPECT_EQ(ProfileOf("X"), std::to_string(kFirstInTable));
}

TEST_F(IpfixConfigManagerTest, AssignmentByPriority) {
    struct Case {
        const char* name;
        std::vector<ProfileShape> profiles;  // in table order (ids 1, 2, 3)
        std::map<std::string, std::string> expected;
        // AddVif gives the same; an apply-to-all profile takes vifs over only when applied or rebuilt.
        bool sameAtAddVif = true;
    };
    // In the apply-to-all case profile 1 first takes X. Profile 2 then takes X, Y and Z despite
    // its higher number 5, and profile 3 wins Y back because 2 is below 5. Nothing returns X to
    // profile 1, so the result is X 2, Y 3, Z 2.
    const std::vector<Case> cases = {
        {"a sole claimer wins at the highest number",
         {ProfileShape(1).Priority(4294967295u).Vifs({"X"}), ProfileShape(2).Priority(1).Vifs({"Y"})},
         {{"X", "1"}, {"Y", "2"}}},
        {"lower number wins",
         {ProfileShape(1).Priority(9).Vifs({"X", "Y"}), ProfileShape(2).Priority(2).Vifs({"X"})},
         {{"X", "2"}, {"Y", "1"}}},
        {"apply-to-all keeps what no later lower number takes back",
         {ProfileShape(1).Priority(1).Vifs({"X"}), ProfileShape(2).Priority(5).ApplyAll(true),
          ProfileShape(3).Priority(2).Vifs({"Y"})},
         {{"X", "2"}, {"Y", "3"}, {"Z", "2"}},
         false},
        {"profile applied by port", {ProfileShape(1).Priority(1).Ports({21})}, {{"X", "-"}, {"Y", "1"}, {"Z", "-"}}},
    };
    for (const auto& c : cases) {
        CTarnIpfixConfigManager manager;
        auto apply = [&](const keeldb::MonitorUpdateMsg& update) {
            manager.monitorCallback(update);
            manager.barrierCallback();
        };
        // Gives port 21 the vif Y, the only link between the last case's profile, which names a
        // port, and a vif.
        apply(StoreUpdate(2, PortValue(21, "Y")));
        std::vector<std::string> vifs{"X", "Y", "Z"};
        // The vifs are known before any profile arrives, so this first half tests assignment as
        // profiles are applied. The second half tests the reverse, with the profiles already in
        // place.
        manager.UpdateFilters(vifs);
        for (const auto& profile : c.profiles) apply(StoreUpdate(62, ProfileValue(profile)));
        for (const auto& expected : c.expected) {
            auto profile = manager.GetVifProfile(expected.first);
            EXPECT_EQ(profile ? std::to_string(profile->GetUuid().hi) : "-", expected.second)
                << c.name << " " << expected.first;
        }
        if (!c.sameAtAddVif) continue;
        // Added afresh, each vif goes the same way.
        for (const auto& expected : c.expected) manager.RemoveVif(expected.first);
        // The removed vifs count as new again, so they take the path of an added vif. Without the
        // removal the same list would bring nothing to add.
        manager.UpdateFilters(vifs);
        for (const auto& expected : c.expected) {
            auto profile = manager.GetVifProfile(expected.first);
            EXPECT_EQ(profile ? std::to_string(profile->GetUuid().hi) : "-", expected.second)
                << c.name << " AddVif " << expected.first;
        }
    }
}

TEST_F(IpfixConfigManagerTest, InUseFlagsFollowTheMap) {
    client_.Push({StoreUpdate(62, ProfileValue(ProfileShape(1).Priority(1).Vifs({"X"}))),
                  StoreUpdate(62, ProfileValue(ProfileShape(2).Priority(2).Vifs({"Y"})))});
    // Both pointers are taken before any assignment and kept, so the checks below follow the flags
    // on the same objects through the rebuild.
    auto first = manager_->GetProfile({1, 0}), second = manager_->GetProfile({2, 0});
    EXPECT_FALSE(first->IsInUse());
    Filters({"X", "Y"});
    EXPECT_TRUE(first->IsInUse());
    EXPECT_TRUE(second->IsInUse());
    Filters({"X"});  // Y's profile keeps its flag until the next rebuild
    EXPECT_TRUE(second->IsInUse());
    // A container update forces the rebuild without touching either profile, so the change in the
    // flags comes from recomputing them.
    client_.Push({StoreUpdate(31, ContainerValue(5))});
    EXPECT_TRUE(first->IsInUse());
    EXPECT_FALSE(second->IsInUse());
}

TEST_F(IpfixConfigManagerTest, UnchangedFilterListLogsNothing) {
    Filters({"B", "A"});
    // Capture starts after the first call, whose additions would otherwise be in the log. The
    // second list holds the same names in another order, which shows that order does not count as
    // a change.
    LogCapture log;
    Filters({"A", "B"});
    EXPECT_TRUE(log.Texts().empty());
    // A stays, C comes and B goes, hence one added and one removed.
    Filters({"A", "C"});
    EXPECT_TRUE(log.Contains("ipfix:Added 1 filters; removed 1 filters"));
    EXPECT_EQ(manager_->GetKnownVifs(), (std::vector<std::string>{"A", "C"}));
}

}  // namespace
}  // namespace pyr::test
