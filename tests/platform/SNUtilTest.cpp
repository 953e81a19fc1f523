/*
 * Checks that the SNUtil getters and SNDemuxUtil answer from the SmartNIC section of the
 * process-wide SimHost. That section arrives in two ways: a test sets it directly, or SNUtil::Init
 * loads etc/pyr-sim/host.json from below the directory named by PYR_HOST_ROOT. The fixture gives
 * each test its own such directory and resets the host before and after, since state left in the
 * singleton would decide what a later Init does. Init reads a file once, leaves alone a host that
 * a test has already set, and on a bad file returns -1 with the host unchanged.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "LogCapture.h"
#include "platform/host/SNDemuxUtil.h"
#include "platform/host/SNUtil.h"
#include "platform/sim/SimHost.h"

namespace {

namespace fs = std::filesystem;
using pyr::sim::SimHost;
using pyr::sim::SmartNicState;

class SNUtilTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char dir[] = "/tmp/pyr-sn-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
        setenv("PYR_HOST_ROOT", root_.c_str(), 1);
        // Drops whatever an earlier test in this process left behind, so that Init can load again.
        SimHost::Instance().Reset();
    }
    void TearDown() override {
        SimHost::Instance().Reset();
        unsetenv("PYR_HOST_ROOT");
        fs::remove_all(root_);
    }
    // May be called repeatedly: existing directories are accepted and the file is truncated. The
    // temporary stream closes at the end of its statement, so the content is on disk before a
    // following Init reads it.
    void WriteHost(const std::string& content) {
        fs::create_directories(root_ + "/etc/pyr-sim");
        std::ofstream(root_ + "/etc/pyr-sim/host.json") << content;
    }

    // Temporary directory that stands in for the root of the host's file system; removed in
    // TearDown.
    std::string root_;
    // Collects log output for the checks on Init's error message.
    pyr::test::LogCapture capture_;
};

TEST_F(SNUtilTest, ValuesComeFromTheModel) {
    // The values of a reset host: persona 3 and no SmartNICs. Later tests rely on 3 to recognise
    // that nothing was loaded.
    EXPECT_EQ(SNUtil::GetNodePersona(), 3);
    EXPECT_EQ(SNUtil::GetNumSmartNICs(), 0u);

    SmartNicState state;
    state.persona = 1;
    state.smartNicUuid = "sn";
    state.hostUuid = "host";
    state.hostMgmtIp = "10.0.0.1";
    state.smartNicMgmtIp = "10.0.0.2";
    state.numSmartNics = 4;
    // Listed out of alphabetical order on purpose: the query below must return the order set, not
    // a sorted one.
    state.activeSmartNics[{2, "seg-1"}] = {"sn-b", "sn-a"};
    SimHost::Instance().SetSmartNic(state);
    // A host file present later does not override what a test set.
    WriteHost("{\"smartNic\": {\"persona\": 2}}");
    EXPECT_EQ(SNUtil::Init(), 0);

    EXPECT_EQ(SNUtil::GetNodePersona(), 1);
    EXPECT_EQ(SNUtil::GetSNUUIDOnSN(), "sn");
    EXPECT_EQ(SNUtil::GetSNHostUUID(), "host");
    EXPECT_EQ(SNUtil::GetSNHostMgmtIPOnSN(), "10.0.0.1");
    EXPECT_EQ(SNUtil::GetSNMgmtIPOnSN(), "10.0.0.2");
    EXPECT_EQ(SNUtil::GetNumSmartNICs(), 4u);

    pyr::smartnic::demux::SNDemuxUtil demux;
    EXPECT_EQ(demux.Init(nullptr), 0);
    EXPECT_EQ(demux.QueryActiveSmartNICID(2, "seg-1"), std::list<std::string>({"sn-b", "sn-a"}));
    // Both halves of the key count: the same id under type 3 finds nothing, nor does another id
    // under type 2.
    EXPECT_TRUE(demux.QueryActiveSmartNICID(3, "seg-1").empty());
    EXPECT_TRUE(demux.QueryActiveSmartNICID(2, "seg-2").empty());
}

// The answers follow every way the table is replaced, and the whole-state copy still carries the section.
TEST_F(SNUtilTest, AnswersFollowEveryReplacementOfTheTable) {
    pyr::smartnic::demux::SNDemuxUtil demux;
    SmartNicState first;
    first.persona = 2;
    first.smartNicUuid = "sn-1";
    first.activeSmartNics[{3, "port"}] = {"sn-1"};
    SimHost::Instance().SetSmartNic(first);
    EXPECT_EQ(demux.QueryActiveSmartNICID(3, "port"), std::list<std::string>({"sn-1"}));

    // A copy of the whole state; the edits to it below take effect only with SetState.
    pyr::sim::HostState host = SimHost::Instance().State();
    EXPECT_EQ(host.smartNic.persona, 2);
    EXPECT_EQ(host.smartNic.activeSmartNics, first.activeSmartNics);
    host.smartNic.persona = 1;
    host.smartNic.smartNicUuid = "sn-2";
    // Replaces the list of an existing key, while the next line adds a new one, so both kinds of
    // change are seen through the same demux object, which was created before either.
    host.smartNic.activeSmartNics[{3, "port"}] = {"sn-2", "sn-3"};
    host.smartNic.activeSmartNics[{2, "seg"}] = {"sn-3"};
    SimHost::Instance().SetState(host);
    EXPECT_EQ(SNUtil::GetNodePersona(), 1);
    EXPECT_EQ(SNUtil::GetSNUUIDOnSN(), "sn-2");
    EXPECT_EQ(demux.QueryActiveSmartNICID(3, "port"), std::list<std::string>({"sn-2", "sn-3"}));
    EXPECT_EQ(demux.QueryActiveSmartNICID(2, "seg"), std::list<std::string>({"sn-3"}));
    EXPECT_EQ(SimHost::Instance().SmartNic().activeSmartNics, host.smartNic.activeSmartNics);
    EXPECT_EQ(SimHost::Instance().State().smartNic.smartNicUuid, "sn-2");

    // Reset must also clear the placements, not just the plain values.
    SimHost::Instance().Reset();
    EXPECT_EQ(SNUtil::GetNodePersona(), 3);
    EXPECT_EQ(SNUtil::GetSNUUIDOnSN(), "");
    EXPECT_TRUE(demux.QueryActiveSmartNICID(3, "port").empty());
    EXPECT_TRUE(SimHost::Instance().State().smartNic.activeSmartNics.empty());
}

TEST_F(SNUtilTest, InitLoadsTheSampleHostFile) {
    // The id contains dots, which a property tree treats as path separators; it has to come
    // through as one plain text for the query below to find it.
    WriteHost(R"({
      "smartNic": {
        "persona": 2,
        "smartNicUuid": "5f3c2a10-8e4b-4d71-9a26-0c7e1b94d3a8",
        "hostUuid": "a71e09d4-2b6f-4c38-8d15-e4f0937c6b52",
        "hostMgmtIp": "127.0.0.1",
        "smartNicMgmtIp": "127.0.0.2",
        "numSmartNics": 1,
        "activeSmartNics": [
          {"entityType": 3, "id": "port.with.dots", "smartNics": ["5f3c2a10-8e4b-4d71-9a26-0c7e1b94d3a8"]}
        ]
      }
    })");
    EXPECT_EQ(SNUtil::Init(), 0);
    EXPECT_EQ(SNUtil::GetNodePersona(), 2);
    EXPECT_EQ(SNUtil::GetSNUUIDOnSN(), "5f3c2a10-8e4b-4d71-9a26-0c7e1b94d3a8");
    EXPECT_EQ(SNUtil::GetSNHostUUID(), "a71e09d4-2b6f-4c38-8d15-e4f0937c6b52");
    EXPECT_EQ(SNUtil::GetSNHostMgmtIPOnSN(), "127.0.0.1");
    EXPECT_EQ(SNUtil::GetSNMgmtIPOnSN(), "127.0.0.2");
    EXPECT_EQ(SNUtil::GetNumSmartNICs(), 1u);
    pyr::smartnic::demux::SNDemuxUtil demux;
    EXPECT_EQ(demux.QueryActiveSmartNICID(3, "port.with.dots"),
              std::list<std::string>({"5f3c2a10-8e4b-4d71-9a26-0c7e1b94d3a8"}));

    // Loaded once: a changed file is not read again by a second Init.
    WriteHost("{\"smartNic\": {\"persona\": 1}}");
    EXPECT_EQ(SNUtil::Init(), 0);
    EXPECT_EQ(SNUtil::GetNodePersona(), 2);
}

TEST_F(SNUtilTest, BadHostFilesAreReportedAndChangeNothing) {
    // In turn: text that ends too early, a word for a number, a negative count, an object where a
    // text belongs, and a placement without its entity type and id.
    const char* bad[] = {
        "{\"smartNic\": {\"persona\": 2",
        "{\"smartNic\": {\"persona\": \"two\"}}",
        "{\"smartNic\": {\"numSmartNics\": -1}}",
        "{\"smartNic\": {\"hostUuid\": {\"nested\": 1}}}",
        "{\"smartNic\": {\"activeSmartNics\": [{\"smartNics\": []}]}}",
    };
    for (const char* content : bad) {
        // Each case starts from an empty host and log; otherwise state or a message from the case
        // before could decide the result.
        SimHost::Instance().Reset();
        WriteHost(content);
        capture_.Clear();
        EXPECT_EQ(SNUtil::Init(), -1) << content;
        // The first case already spells out persona 2 before it breaks off, yet the answer must
        // remain 3: a failed load applies nothing.
        EXPECT_EQ(SNUtil::GetNodePersona(), 3) << content;
        EXPECT_TRUE(capture_.Contains("[SNUtil][Init] Cannot load the simulated host: ")) << content;
    }
    // Without a file the host stays the empty one, and that is no error.
    SimHost::Instance().Reset();
    // The last bad file is still there and would make Init fail again.
    fs::remove(root_ + "/etc/pyr-sim/host.json");
    EXPECT_EQ(SNUtil::Init(), 0);
    EXPECT_EQ(SNUtil::GetNodePersona(), 3);

    std::string error;
    SmartNicState kept;
    kept.persona = 2;
    SimHost::Instance().SetSmartNic(kept);
    // A direct load that fails must keep the state set just before and name the path in its error.
    EXPECT_FALSE(SimHost::Instance().LoadFile(root_ + "/missing.json", error));
    EXPECT_NE(error.find("missing.json"), std::string::npos);
    EXPECT_EQ(SNUtil::GetNodePersona(), 2);
}

}  // namespace
