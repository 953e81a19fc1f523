// What the SmartNIC utilities give the transport node and the logical verticals: UUID texts exactly as the host
// holds them, placements in the host's order, an empty placement meaning active nowhere.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/host/SNDemuxUtil.h"
#include "platform/host/SNUtil.h"
#include "platform/sim/SimHost.h"

namespace {

using pyr::sim::SimHost;

class SNDemuxPlacementTest : public ::testing::Test {
protected:
    void SetUp() override { SimHost::Instance().Reset(); }
    void TearDown() override { SimHost::Instance().Reset(); }
    bool Load(const std::string& json, std::string& error) {
        const std::string path = ::testing::TempDir() + "/pyr-sn-placement.json";
        std::ofstream(path) << json;
        bool loaded = SimHost::Instance().LoadFile(path, error);
        std::filesystem::remove(path);
        return loaded;
    }
};

TEST_F(SNDemuxPlacementTest, TextsAndListsAsTheHostHoldsThem) {
    std::string error;
    ASSERT_TRUE(Load(R"({"smartNic": {"persona": 2, "smartNicUuid": "5F3C2A10-8E4B-4D71-9A26-0C7E1B94D3A8",
        "activeSmartNics": [
          {"entityType": 1, "id": "50 2e 7a 41", "smartNics": ["sn-c", "sn-a", "sn-b"]},
          {"entityType": 2, "id": "seg", "smartNics": []}]}})",
                     error))
        << error;
    EXPECT_EQ(SNUtil::GetNodePersona(), 2);
    // Not normalised: callers compare it byte for byte with the demultiplexer's texts.
    EXPECT_EQ(SNUtil::GetSNUUIDOnSN(), "5F3C2A10-8E4B-4D71-9A26-0C7E1B94D3A8");
    pyr::smartnic::demux::SNDemuxUtil demux;
    EXPECT_EQ(demux.QueryActiveSmartNICID(1, "50 2e 7a 41"), (std::list<std::string>{"sn-c", "sn-a", "sn-b"}));
    EXPECT_TRUE(demux.QueryActiveSmartNICID(2, "seg").empty());
    EXPECT_TRUE(demux.QueryActiveSmartNICID(1, "50 2E 7A 41").empty());
}

TEST_F(SNDemuxPlacementTest, APlacementListMustHoldTexts) {
    std::string error;
    EXPECT_FALSE(Load(R"({"smartNic": {"activeSmartNics": [{"entityType": 1, "id": "x", "smartNics": [{"a": 1}]}]}})",
                      error));
    EXPECT_NE(error.find("\"smartNics\" must be a list of UUID texts"), std::string::npos) << error;
}

}  // namespace
