// What the SmartNIC utilities give the transport node and the logical verticals: UUID texts exactly as the host
// holds them, placements in the host's order, an empty placement meaning active nowhere.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/host/SNDemuxUtil.h"
#include "platform/host/SNUtil.h"
#include "platform/sim/PlacementTable.h"
#include "platform/sim/SimHost.h"

namespace {

using pyr::sim::SimHost;

class SNDemuxPlacementTest : public ::testing::Test {
protected:
    void SetUp() override { SimHost::Instance().Reset(); }
    void TearDown() override { SimHost::Instance().Reset(); }
    // Each file its own name: ctest runs this suite's tests as processes side by side.
    bool Load(const std::string& json, std::string& error) {
        char path[] = "/tmp/pyr-sn-placement-XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) {
            error = "mkstemp failed";
            return false;
        }
        close(fd);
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
    EXPECT_FALSE(
        Load(R"({"smartNic": {"activeSmartNics": [{"entityType": 1, "id": "x", "smartNics": [{"a": 1}]}]}})", error));
    EXPECT_NE(error.find("\"smartNics\" must be a list of UUID texts"), std::string::npos) << error;
}

// Setting an entry again changes that entry only; the same id under another type, a near id or an absent type is
// a different entity; every entry of a table that outgrew its first index stays found, in the order set.
TEST(PlacementTableTest, EntriesSetAgainMissingOrManyAnswerAsAMap) {
    pyr::sim::PlacementTable table;
    EXPECT_EQ(table.Find(3, "port"), nullptr);
    table[{3, "port"}] = {"sn-a"};
    table[{4, "port"}] = {"sn-b"};
    table[{3, "port"}] = {"sn-c", "sn-a"};
    table[{3, "port"}].push_back("sn-d");
    ASSERT_EQ(table.size(), 2u);
    ASSERT_NE(table.Find(3, "port"), nullptr);
    EXPECT_EQ(*table.Find(3, "port"), (std::list<std::string>{"sn-c", "sn-a", "sn-d"}));
    EXPECT_EQ(*table.Find(4, "port"), (std::list<std::string>{"sn-b"}));
    for (const auto& [type, id] :
         std::vector<std::pair<int, std::string>>{{5, "port"}, {3, "por"}, {3, "port "}, {3, ""}}) {
        EXPECT_EQ(table.Find(type, id), nullptr) << type << " '" << id << "'";
        EXPECT_TRUE(table.find({type, id}) == table.end()) << type << " '" << id << "'";
    }

    for (int i = 0; i < 5000; ++i) table[{i % 3, "id-" + std::to_string(i)}] = {std::to_string(i)};
    ASSERT_EQ(table.size(), 5002u);
    int position = 0;
    for (const auto& [key, smartNics] : table) {
        if (position >= 2) {
            const int i = position - 2;
            EXPECT_EQ(key, std::make_pair(i % 3, "id-" + std::to_string(i)));
            const std::list<std::string>* found = table.Find(key.first, key.second);
            ASSERT_NE(found, nullptr) << key.second;
            EXPECT_EQ(found, &smartNics);
        }
        ++position;
    }
    EXPECT_EQ(table.Find(1, "id-0"), nullptr);

    pyr::sim::PlacementTable reversed;
    for (auto it = table.end(); it != table.begin();) {
        --it;
        reversed[it->first] = it->second;
    }
    EXPECT_TRUE(reversed == table);
    reversed[{3, "port"}].pop_back();
    EXPECT_FALSE(reversed == table);
}

// A thread that asked before keeps no stale answer once another thread replaced or reset the table.
TEST_F(SNDemuxPlacementTest, AThreadThatAskedBeforeSeesEveryReplacement) {
    pyr::sim::SmartNicState state;
    state.persona = 2;
    state.smartNicUuid = "sn-1";
    state.activeSmartNics[{3, "port"}] = {"sn-1"};
    SimHost::Instance().SetSmartNic(state);
    pyr::smartnic::demux::SNDemuxUtil demux;
    std::vector<std::string> answers;
    auto ask = [&] {
        std::string answer = std::to_string(SNUtil::GetNodePersona()) + " " + SNUtil::GetSNUUIDOnSN() + ":";
        for (const std::string& smartNic : demux.QueryActiveSmartNICID(3, "port")) answer += " " + smartNic;
        answers.push_back(answer);
    };
    auto askElsewhere = [&] { std::thread(ask).join(); };
    ask();
    state.persona = 1;
    state.smartNicUuid = "sn-2";
    state.activeSmartNics[{3, "port"}] = {"sn-2", "sn-1"};
    std::thread([&] { SimHost::Instance().SetSmartNic(state); }).join();
    ask();
    std::thread([] { SimHost::Instance().Reset(); }).join();
    ask();
    SimHost::Instance().SetSmartNic(state);
    askElsewhere();
    EXPECT_EQ(answers, (std::vector<std::string>{"2 sn-1: sn-1", "1 sn-2: sn-2 sn-1", "3 :", "1 sn-2: sn-2 sn-1"}));
}

}  // namespace
