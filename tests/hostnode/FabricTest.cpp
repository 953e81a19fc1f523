/*
 * Checks FabricVerticalImpl against files written below the test's host root: the software status
 * word, the node type, two sources of a node uuid, and the entity status built from them. The
 * uuid, once found, is kept in static state that outlives a vertical, so the fixture resets it
 * around each test. The last test needs no fixture: it gives UuidStringToUuidMsg malformed text
 * and expects zeros.
 */
#include <gtest/gtest.h>

#include <thread>

#include "HostNodeTestSupport.h"
#include "core/UuidMsg.h"
#include "verticals/node/FabricVerticalImpl.h"

namespace pyr::test {
namespace {

const char* kUuid = "a71e09d4-2b6f-4c38-8d15-e4f0937c6b52";

class FabricTest : public HostNodeTest {
protected:
    void SetUp() override {
        HostNodeTest::SetUp();
        FabricVerticalImpl::ResetNodeUuidForTest();
    }
    void TearDown() override {
        FabricVerticalImpl::ResetNodeUuidForTest();
        HostNodeTest::TearDown();
    }
    // Returning 0 for an empty result only avoids indexing an empty vector; the EXPECT_EQ before
    // it has already recorded the failure.
    int Status() {
        std::vector<boost::shared_ptr<quorin::pyr::agg_service::SoftwareStatusMsg>> out;
        vertical_.CollectSoftwareStatus({}, out);
        EXPECT_EQ(out.size(), 1u);
        return out.empty() ? 0 : out[0]->host_software_status();
    }
    FabricVerticalImpl vertical_{"FabricStats"};
};

TEST_F(FabricTest, SoftwareStatusFile) {
    const std::string kPath = "/etc/quorin/pyr-qlmt/software_status";
    EXPECT_EQ(Status(), -1);  // missing
    // The explicit length keeps the zero bytes, which a plain literal would lose at the first one.
    // Read as a little-endian 32-bit integer, 03 00 00 00 gives 3.
    WriteHostFile(kPath, std::string("\x03\x00\x00\x00", 4));
    EXPECT_EQ(Status(), 3);
    WriteHostFile(kPath, std::string("\x03\x00\x00\x00\x09", 5));
    EXPECT_EQ(Status(), 3);
    WriteHostFile(kPath, std::string("\x00", 1));  // short: the other bytes of -1 stay
    EXPECT_EQ(Status(), static_cast<int32_t>(0xffffff00));
    std::filesystem::remove(root_ + kPath);
    // A directory in place of the file has to give the same -1 as a missing file.
    std::filesystem::create_directories(root_ + kPath);
    EXPECT_EQ(Status(), -1);
    EXPECT_TRUE(log_.Contains("[FabricStats] host_software_status -1"));
}

TEST_F(FabricTest, NodeType) {
    // The third case shows that a non-manager line does not end the search: it is logged, yet the
    // manager line after it still decides the result.
    struct Case {
        std::string issue;
        bool manager;
        bool nonManagerLine;
    } cases[] = {
        {"welcome\nnode-type: global-manager\n", true, false},
        {"node-type: pyr-manager", true, false},
        {"node-type: pyr-dpu\nnode-type: global-manager\n", true, true},
        {"node-type: pyr-dpu\n", false, true},
        {"nothing here\n", false, false},
    };
    for (const Case& c : cases) {
        WriteHostFile("/etc/pyr_issue", c.issue);
        log_.Clear();
        EXPECT_EQ(FabricVerticalImpl::IsManagerNode(), c.manager) << c.issue;
        EXPECT_EQ(log_.Contains("[FabricStats] Running on non-mananger node"), c.nonManagerLine) << c.issue;
    }
    std::filesystem::remove(root_ + "/etc/pyr_issue");
    EXPECT_FALSE(FabricVerticalImpl::IsManagerNode());
}

TEST_F(FabricTest, UuidFiles) {
    // Only the first line counts, and of it the part after the first '=': "key=value=x" gives
    // "value=x". A line without '=' is taken whole.
    struct Case {
        std::string serial;
        std::string uuid;
    } serials[] = {{"key=value=x\nsecond", "value=x"}, {std::string(kUuid) + "\n", kUuid}, {"", ""}};
    for (const Case& c : serials) {
        WriteHostFile("/common/configs/serial_number", c.serial);
        EXPECT_EQ(FabricVerticalImpl::ReadManagerNodeUuid(), c.uuid);
    }
    EXPECT_EQ(FabricVerticalImpl::ReadHostNodeUuid(), "");
    EXPECT_TRUE(log_.Contains("[FabricStats] Could not read node uuid. No such file or directory"));
    WriteHostFile("/etc/quorin/pyr/host-cfg.xml", "<config><name>x</name></config>");
    EXPECT_EQ(FabricVerticalImpl::ReadHostNodeUuid(), "");
    EXPECT_TRUE(log_.Contains("[FabricStats] Could not read node uuid. [FabricStats] Empty uuid in config."));
    // A truncated document has to end in an empty uuid, not in an exception.
    WriteHostFile("/etc/quorin/pyr/host-cfg.xml", "<config><uuid>");
    EXPECT_EQ(FabricVerticalImpl::ReadHostNodeUuid(), "");
    // Line breaks and spaces around the uuid inside its element are not part of the result.
    WriteHostFile("/etc/quorin/pyr/host-cfg.xml", std::string("<config>\n <uuid>\n  ") + kUuid + "\n </uuid></config>");
    EXPECT_EQ(FabricVerticalImpl::ReadHostNodeUuid(), kUuid);
}

TEST_F(FabricTest, RuntimeStatusCachesTheUuidOnceFound) {
    WriteHostFile("/etc/pyr_issue", "node-type: pyr-dpu\n");
    WriteHostFile("/etc/quorin/pyr-qlmt/software_status", std::string("\x02\x00\x00\x00", 4));
    boost::optional<FabricVerticalImpl::StatusPtr> first = vertical_.BuildEntityStatusUpdate();
    ASSERT_TRUE(first && *first);
    ASSERT_EQ((*first)->entity_status_size(), 1);
    EXPECT_EQ((*first)->entity_status(0).software_status().host_software_status(), 2);
    EXPECT_EQ((*first)->entity_status(0).entity_id().hi(), 0u);  // none yet: 0/0, tried again next time
    EXPECT_TRUE((*first)->entity_status(0).entity_id().has_lo());
    EXPECT_FALSE((*first)->has_timestamp());

    WriteHostFile("/etc/quorin/pyr/host-cfg.xml", std::string("<config><uuid>") + kUuid + "</uuid></config>");
    // Four threads race to find the uuid for the first time. Each writes its own element, so the
    // vector needs no lock, and the single log record shows that only one of them stored it.
    std::vector<std::string> seen(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            seen[i] = UuidMsgToString((*vertical_.BuildEntityStatusUpdate())->entity_status(0).entity_id());
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::string& uuid : seen) EXPECT_EQ(uuid, kUuid);
    EXPECT_EQ(log_.Count("[FabricStats] Node-uuid: "), 1u);
    // With the file gone, the uuid below can only come from the cache.
    std::filesystem::remove(root_ + "/etc/quorin/pyr/host-cfg.xml");
    EXPECT_EQ(FabricVerticalImpl::LoadNodeUuid(), kUuid);
    EXPECT_FALSE(vertical_.CompareSoftwareStatus(*first, *first));
}

TEST(UuidStringToUuidMsgTest, NeverThrows) {
    struct Case {
        std::string text;
        uint64_t hi;
        uint64_t lo;
    } cases[] = {
        {"00112233-4455-6677-8899-AABBCCDDEEFF", 0x0011223344556677ull, 0x8899aabbccddeeffull},
        {"00112233-4455-6677-8899-aabbccddeeff\r", 0, 0},
        {"00112233445566778899aabbccddeeff", 0, 0},
        {"", 0, 0},
        {"value=x", 0, 0},
    };
    for (const Case& c : cases) {
        quorin::pyr::UuidMsg msg;
        // The 7 shows that failed parsing overwrites an old value with 0 instead of leaving it;
        // both fields must also be present, not merely read as their default.
        msg.set_hi(7);
        UuidStringToUuidMsg(c.text, msg);
        EXPECT_EQ(msg.hi(), c.hi) << c.text;
        EXPECT_EQ(msg.lo(), c.lo) << c.text;
        EXPECT_TRUE(msg.has_hi() && msg.has_lo());
    }
}

}  // namespace
}  // namespace pyr::test
