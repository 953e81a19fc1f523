/*
 * Exercises the process-wide AggServiceMgr: creating it from a list of verticals, starting and
 * stopping its clients, and reloading the log level from a configuration file. The fixture
 * installs two factory hooks before a test runs, so CreateInstance builds TestClient objects
 * around one shared fake status source, and it resets the manager afterwards because the instance
 * is static and would reach the next test. Results are judged by return codes, thrown messages and
 * captured log records, whose order shows the order of work. The reload test stands outside the
 * fixture and uses a temporary directory.
 */
#include <filesystem>
#include <fstream>

#include "AggTestSupport.h"
#include "ClientTestSupport.h"
#include "TempPaths.h"
#include "aggsvc/AggServiceMgr.h"
#include "core/WorkGroup.h"
#include "monitoring/StatusSourceImpl.h"
#include "monitoring/VigClientWrapper.h"
#include "platform/rpc/AsioPyrProvider.h"

namespace aggtest {
namespace {

class ManagerTest : public AggTest {
protected:
    void SetUp() override {
        AggTest::SetUp();
        // The lambda captures the fixture and reads failing_ when a client is built, so a test
        // must set failing_ before it calls CreateInstance.
        AggServiceMgr::SetClientFactoryForTest([this](const boost::shared_ptr<Vertical>& vertical,
                                                      const boost::shared_ptr<pyr::StatusSource::StatusSource>& source,
                                                      const boost::shared_ptr<pyr::AggSvc::VigClientWrapper>& wrapper) {
            auto client = boost::make_shared<TestClient>(vertical, source, wrapper);
            if (vertical->name == failing_) {
                // Without a sender the client's set-up fails, which gives StartAllAggClients an
                // error for this one vertical.
                client->sender.reset();
            }
            return client;
        });
        AggServiceMgr::SetStatusSourceFactoryForTest([this] { return source_; });
    }
    void TearDown() override {
        // The framework work group lives on provider A's metric registry.
        pyr::frameworkWorkGroup = pyr::intrusive_ptr<pyr::WorkGroup>();
        AggServiceMgr::ResetForTest();
        AggTest::TearDown();
    }
    // The positions of the records that hold each fragment, in log order.
    std::vector<std::string> InOrder(const std::vector<std::string>& fragments) {
        // Holds the matching texts themselves, not indices. A record must equal a fragment in
        // full, and one logged twice is listed twice, so a comparison with the expected list
        // catches wrong order, gaps and repeats.
        std::vector<std::string> found;
        for (const std::string& text : capture_.Texts()) {
            for (const std::string& f : fragments) {
                if (text == f) {
                    found.push_back(f);
                }
            }
        }
        return found;
    }

    pyr::AsioPyrProvider providerA_;
    pyr::AsioPyrProvider providerB_;
    boost::shared_ptr<FakeStatusSource> source_ = boost::make_shared<FakeStatusSource>();
    std::string failing_;
};

TEST_F(ManagerTest, RefusedVerticalListsLeaveNoInstance) {
    auto a = boost::make_shared<TestVertical>("a");
    struct Case {
        AggServiceMgr::VerticalList list;
        const char* message;
        const char* code;
        std::string record;
    } cases[] = {
        {{}, "Empty vertical list", "QEN10045", "[AggServiceMgr] Vertical list is empty"},
        {{nullptr},
         "Vertical object or vertical name is empty",
         "QEN10046",
         "[AggServiceMgr] Null vertical object or empty vertical name"},
        {{boost::make_shared<TestVertical>("")},
         "Vertical object or vertical name is empty",
         "QEN10046",
         "[AggServiceMgr] Null vertical object or empty vertical name"},
        {{a, a},
         "Duplicate entries in vertical list",
         "QEN10047",
         "[AggServiceMgr] Vertical with name a is already registered"},
    };
    for (Case& c : cases) {
        // The second and third cases share code QEN10046, so without this the third would see two
        // records where it expects one.
        capture_.Clear();
        try {
            AggServiceMgr::CreateInstance(c.list);
            ADD_FAILURE() << c.message;
        } catch (const VerticalInitException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // The next case depends on this too: once an instance exists, CreateInstance keeps it and
        // ignores the new list.
        EXPECT_EQ(AggServiceMgr::GetInstance(), nullptr);
        EXPECT_EQ(Records("ERROR", c.code), std::vector<std::string>{c.record});
    }
    // The first of the two a's registered before the second was refused.
    EXPECT_EQ(a->registerCalls, 1);
}

TEST_F(ManagerTest, CreateInstanceOnce) {
    auto a = boost::make_shared<TestVertical>("a");
    auto b = boost::make_shared<TestVertical>("b");
    AggServiceMgr::CreateInstance({b, a}, true);
    AggServiceMgr* manager = AggServiceMgr::GetInstance();
    ASSERT_NE(manager, nullptr);
    EXPECT_TRUE(manager->GetCreateFlag());
    EXPECT_FALSE(manager->IsStopRequested());
    ASSERT_EQ(manager->GetClients().size(), 2u);
    for (const auto& [name, client] : manager->GetClients()) {
        EXPECT_EQ(client->GetVertical()->name, name);
        EXPECT_EQ(client->GetHealthAgentClient(), manager->GetHealthAgentClient());
    }
    EXPECT_NE(manager->GetHealthAgentClient(), nullptr);
    EXPECT_EQ(a->registerCalls, 1);
    EXPECT_TRUE(HasRecord("INFO", "", "Adding 2 verticals"));
    // A second call neither throws nor replaces: the manager keeps its address and vertical c gets
    // no client.
    AggServiceMgr::CreateInstance({boost::make_shared<TestVertical>("c")});
    EXPECT_EQ(AggServiceMgr::GetInstance(), manager);
    EXPECT_EQ(manager->GetClients().count("c"), 0u);
}

TEST_F(ManagerTest, WithoutAFactoryTheStatusSourceIsTheDaemonsOwn) {
    // A null factory undoes the hook from SetUp, while the client factory stays in place.
    AggServiceMgr::SetStatusSourceFactoryForTest(nullptr);
    AggServiceMgr::CreateInstance({boost::make_shared<TestVertical>("AggSvc-Routing")});
    AggServiceMgr* manager = AggServiceMgr::GetInstance();
    ASSERT_NE(manager, nullptr);
    EXPECT_NE(dynamic_cast<pyr::StatusSource::StatusSourceImpl*>(manager->GetStatusSource().get()), nullptr);
}

TEST_F(ManagerTest, ClientsAreSetUpOpenedAndStoppedInNameOrder) {
    // Passed as b, a so that the a, b order in the log can't come from the order of the list.
    AggServiceMgr::CreateInstance({boost::make_shared<TestVertical>("b"), boost::make_shared<TestVertical>("a")});
    AggServiceMgr* manager = AggServiceMgr::GetInstance();
    capture_.Clear();
    ASSERT_EQ(manager->StartAllAggClients(&providerA_, &providerB_), 0);
    manager->StopAllAggClients();
    // Starting takes two passes: both clients are created before the first is started. Stopping
    // takes one, finishing a before it turns to b.
    std::vector<std::string> expected = {
        "[StartAllAggClients] Starting AggSvc client: a", "[StartAllAggClients] AggSvc client[a] created",
        "[StartAllAggClients] Starting AggSvc client: b", "[StartAllAggClients] AggSvc client[b] created",
        "[StartAllAggClients] AggSvc client[a] started",  "[StartAllAggClients] AggSvc client[b] started",
        "[StopAllAggClients] Stopping AggSvc client: a",  "[StopAllAggClients] AggSvc client[a] stopped",
        "[StopAllAggClients] Stopping AggSvc client: b",  "[StopAllAggClients] AggSvc client[b] stopped",
    };
    EXPECT_EQ(InOrder(expected), expected);
    for (const auto& [name, client] : manager->GetClients()) {
        EXPECT_FALSE(client->HasDispatcher()) << name;
    }
}

// In name order a is set up, b fails and c is never reached. The start pass comes after the set-up
// pass, so not even a is started.
TEST_F(ManagerTest, AFailingSetUpStopsThePassAndNamesTheApp) {
    failing_ = "b";
    AggServiceMgr::CreateInstance({boost::make_shared<TestVertical>("c"), boost::make_shared<TestVertical>("b"),
                                   boost::make_shared<TestVertical>("a")});
    AggServiceMgr* manager = AggServiceMgr::GetInstance();
    EXPECT_EQ(manager->StartAllAggClients(&providerA_, &providerB_), -1);
    EXPECT_TRUE(HasRecord("ERROR", "QEN10049", "[StartAllAggClients] SetupAggServiceClient failed for app b"));
    EXPECT_FALSE(capture_.Contains("Starting AggSvc client: c"));
    EXPECT_FALSE(capture_.Contains("started"));
    EXPECT_TRUE(manager->GetClients().at("a")->HasDispatcher());
    // Client a still holds the dispatcher it got during set-up, so the clients are stopped even
    // after the failed start.
    manager->StopAllAggClients();
}

TEST(ManagerSigHupTest, ReloadLogLevelFromTheProgramsConfiguration) {
    const pyr::test::TempDir temp("pyr-sighup");
    ASSERT_FALSE(temp.path().empty());
    const char* dir = temp.path().c_str();
    const std::string root = dir;
    // Makes the reload look for its configuration below the temporary directory. The variable is
    // process-wide, so it is unset at the end.
    setenv("PYR_HOST_ROOT", root.c_str(), 1);
    std::filesystem::create_directories(root + "/etc/quorin/pyr-exporter");
    // Cases run in order on one shared level: the last two expect 7 because the case before them
    // left it there. A value of 2 changes the level but produces no record, and 7 is stored even
    // though the record calls it invalid.
    struct Case {
        const char* config;  // nullptr: no file
        int level;
        const char* record;  // nullptr: none
    } cases[] = {
        {"{\"logLevel\":5}", 5, "Changing pyr-exporter log level to debug "},
        {"{\"logLevel\":2}", 2, nullptr},
        {"{\"logLevel\":4}", 4, "Changing pyr-exporter log level to info "},
        {"{\"logLevel\":6}", 6, "Changing pyr-exporter log level to trace "},
        {"{\"logLevel\":7}", 7, "Changing pyr-exporter log level to invalid "},
        {"{\"other\":1}", 7, nullptr},
        {nullptr, 7, nullptr},
    };
    for (const Case& c : cases) {
        const std::string path = root + "/etc/quorin/pyr-exporter/config.json";
        if (c.config != nullptr) {
            // The temporary stream closes at the end of this statement, so the text is in the file
            // before the reload reads it.
            std::ofstream(path) << c.config;
        } else {
            std::filesystem::remove(path);
        }
        pyr::test::LogCapture capture;
        AggServiceMgr::ReloadLogLevel("pyr-exporter");
        EXPECT_EQ(pyr::Logger::logLevel.load(), c.level) << (c.config ? c.config : "no file");
        size_t records = 0;
        for (const std::string& text : capture.Texts()) {
            if (text.find("Changing") != std::string::npos) {
                ++records;
                // EXPECT_STREQ accepts a null pointer, so an unexpected record in a case without
                // one is a test failure and not a crash.
                EXPECT_STREQ(text.c_str(), c.record);
            }
        }
        EXPECT_EQ(records, c.record != nullptr ? 1u : 0u) << (c.config ? c.config : "no file");
    }
    pyr::Logger::logLevel = 4;
    unsetenv("PYR_HOST_ROOT");
}

}  // namespace
}  // namespace aggtest
