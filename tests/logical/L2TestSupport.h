/*
 * Surrounds an L2 exporter with everything it talks to: a temporary host root, a
 * configuration-database server and client, an agent process and the simulated host. SetUp
 * prepares all of it except the agent and the exporter. A test then sets the simulated state,
 * starts the agent if port status is needed, and calls Build, which creates the exporter before
 * starting the client. Segments and ports are added only after that, because the helpers wait
 * until the exporter has seen each object. The simulated host is a single shared instance, so it
 * is reset both before and after each test.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/make_shared.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Eventually.h"
#include "LogCapture.h"
#include "MerrowAgentProcess.h"
#include "aggsvc/IStatsStoreFactory.h"
#include "core/UuidMsg.h"
#include "keeldb/KeelDbClient.h"
#include "keeldb/KeelDbClientExporter.h"
#include "platform/host/SNDemuxUtil.h"
#include "platform/sim/SimHost.h"
#include "sim/keeldb/KeelDbServer.h"
#include "sim/support/RecordingStatsStore.h"
#include "verticals/logical/L2Exporter.h"

namespace l2test {

namespace kdb = quorin::pyr::keeldb;
namespace l2 = quorin::pyr::agg_service::l2;

// The control connection is the transport-node reporter's; here a test sets it.
class TestL2Exporter : public L2Exporter {
public:
    using L2Exporter::L2Exporter;
    // While the state is unknown this returns false and leaves *isUp untouched, so a caller has to
    // check the result first.
    bool GetControlConnectionStatus(bool* isUp) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (!controlKnown) {
            return false;
        }
        *isUp = controlUp;
        return true;
    }
    // Both flags change under one lock, so a reader on another thread cannot see the new `known`
    // together with the old `up`.
    void SetControl(bool known, bool up) {
        std::lock_guard<std::mutex> lock(mutex);
        controlKnown = known;
        controlUp = up;
    }

    std::mutex mutex;
    bool controlKnown = true;
    bool controlUp = true;
};

using RecordingStore = pyr::test::RecordingStatsStore;

using Targets = BaseL2Vertical::Targets;

// Pull targets of the ids; "<null>" stands for a missing target.
inline Targets Ids(const std::vector<std::string>& ids) {
    Targets targets;
    for (const std::string& id : ids) {
        // An empty id still becomes a real target, so tests can tell an empty id from a missing
        // target.
        targets.push_back(id == "<null>" ? nullptr : boost::make_shared<PullTarget>(id));
    }
    return targets;
}

// Escapes newline, tab, quote and backslash, which is enough for the agent replies built here;
// other control characters would pass through unchanged. The newline that ends a PortLine, for
// example, becomes a backslash and an n.
inline std::string JsonText(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The 15-token DVS id of switch n, as the agent prints it.
inline std::string DvsId(int n) {
    std::string id;
    for (int i = 0; i < 15; ++i) {
        char token[4];
        // The mask keeps each token to two hex digits, which with the terminating zero fit in
        // `token`. DvsId(1) is "10 11 12" and so on up to "1e", 44 characters; from n = 16 on the
        // ids repeat, so DvsId(16) equals DvsId(0).
        std::snprintf(token, sizeof token, "%02x", (n * 16 + i) & 0xff);
        id += (i ? " " : "") + std::string(token);
    }
    return id;
}

// A uuid text of port or segment n.
inline std::string Uuid(int n, int kind = 0xa) {
    char text[37];
    // The text is 36 characters plus the terminating zero. `kind` fills the first group and `n`
    // the last: Uuid(1, 0xb) is "0000000b-0000-4000-8000-000000000001". A different kind keeps
    // segment 1 apart from port 1.
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", kind, n);
    return text;
}

// An agent line for a port with its DVS id and DVS port id.
inline std::string PortLine(const std::string& id, const std::string& status, const std::string& dvsId,
                            const std::string& dvsPortId) {
    // The DVS id goes in unquoted, so its spaces split it into columns. With 15 tokens it takes
    // columns 3 to 17, the two fillers are 18 and 19, and the DVS port id is column 20; an id with
    // another number of tokens would shift it.
    return id + " " + status + " " + dvsId + " t18 t19 " + dvsPortId + "\n";
}

constexpr const char* kHeader = "LSP-ID STATUS DVS-ID DVPORT-ID\n";
constexpr const char* kOwnSmartNic = "5ad1c0de-0000-4000-8000-00000000000a";

// A host root of the test's own, the configuration-database server and client, the agent, and the exporter.
class L2Fixture : public ::testing::Test {
protected:
    void SetUp() override {
        pyr::Logger::logLevel = 6;
        // mkdtemp writes the final name into this buffer, so it has to be a writable array and not
        // a string literal.
        char dir[] = "/tmp/pyr-l2-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
        setenv("PYR_HOST_ROOT", root_.c_str(), 1);
        std::filesystem::create_directories(root_ + "/etc/quorin/pyr-exporter");
        WriteCounterList(R"({"modules": ["overlay", "arp"],
            "counter_lists": {"overlay": ["rx_pkts", "tx_pkts"], "arp": ["requests"]}})");
        // SetPersona follows the reset so that its placement stands whatever the reset clears.
        pyr::sim::SimHost::Instance().Reset();
        SetPersona(2);
        // If an ASSERT up to here fails, holder_ is still null while TearDown runs all the same,
        // which is why TearDown tests it.
        ASSERT_TRUE(server_.Start());
        holder_ = boost::make_shared<pyr::keeldb::KeelDbClientExporter>(false, true);
        // The client is created but not started; Build starts it once there is an exporter.
        holder_->client_.reset(new pyr::keeldb::KeelDbClient("stats-exporter", pyr::net::Endpoint(server_.Endpoint()),
                                                             *holder_->provider_, nullptr, true, true, false));
        holder_->provider_->RunAsync(1);
    }

    void TearDown() override {
        agent_.reset();
        // The exporter's database callbacks stay registered for its life (the process's, in the daemon): it goes
        // only once the client and the thread that runs them have stopped.
        if (holder_) {
            // Dropping holder_'s reference does not destroy the client while someone else still
            // holds it, so a weak pointer shows when the last owner has let go. The result of the
            // wait is not checked: after a timeout, teardown simply goes on.
            boost::weak_ptr<pyr::keeldb::KeelDbClient> gone = holder_->client_;
            holder_->client_.reset();
            pyr::test::Eventually([&gone] { return gone.expired(); });
        }
        server_.Stop();
        if (holder_) {
            // The provider runs the connections, so it is stopped only after they have closed.
            pyr::test::Eventually([this] { return holder_->provider_->rpc().transport().OpenConnectionCount() == 0; });
            holder_->provider_->StopAndWait(true);
        }
        exporter_.reset();
        holder_.reset();
        pyr::sim::SimHost::Instance().Reset();
        pyr::Logger::logLevel = 4;
        unsetenv("PYR_HOST_ROOT");
        std::filesystem::remove_all(root_);
    }

    void WriteCounterList(const std::string& json) {
        std::ofstream(root_ + "/etc/quorin/pyr-exporter/SegmentStatsList.json") << json;
    }

    // Persona 1 or 2 places every entity on this node's SmartNIC unless `off` names it.
    void SetPersona(int persona, const std::set<std::string>& off = {}) {
        // Replaces the earlier `off` list instead of adding to it, and takes effect at once for
        // the ids already placed.
        persona_ = persona;
        off_ = off;
        ApplyPlacement();
    }
    void Place(const std::string& id, int entityType) {
        // Placements add up over the test; AddSegment uses entity type 2 and AddPort type 3.
        placed_.emplace_back(entityType, id);
        ApplyPlacement();
    }
    void ApplyPlacement() {
        // The state is built from scratch each time, so an id that has just been named in off_
        // loses its placement instead of keeping an old one.
        pyr::sim::SmartNicState state;
        state.persona = persona_;
        state.smartNicUuid = kOwnSmartNic;
        for (const auto& [type, id] : placed_) {
            if (off_.count(id) == 0) {
                state.activeSmartNics[{type, id}] = {kOwnSmartNic};
            }
        }
        pyr::sim::SimHost::Instance().SetSmartNic(state);
    }

    void StartAgent(const std::string& reply) {
        // The old agent is stopped first; assigning straight to agent_ would start the new process
        // while the old one was still running in the same root.
        agent_.reset();
        const std::string host =
            R"({"merrowAgent": {"commands": [{"name": "merrow/lport/status", "reply": )" + JsonText(reply) + "}]}}";
        agent_ = std::make_unique<pyr::test::MerrowAgentProcess>(PYR_MERROW_SIM_BINARY, root_, host);
        // An ASSERT in a helper leaves only the helper. The test is marked as failed but
        // continues, here as in AddSegment and AddPort.
        ASSERT_TRUE(agent_->Started());
    }

    void Build() {
        exporter_ = boost::make_shared<TestL2Exporter>(holder_, nullptr, demux_);
        holder_->client_->Start();
    }

    static std::string Segment(const std::string& id, bool withVni, uint32_t vni) {
        kdb::LogSwitchConfigMsg msg;
        pyr::UuidStringToUuidMsgStrict(id, *msg.mutable_id());
        if (withVni) {
            // Without this call the field is absent from the message, which is a different case
            // from a VNI set to zero.
            msg.set_vni(vni);
        }
        return msg.SerializeAsString();
    }
    static std::string Port(const std::string& id, const std::string* attachmentKey) {
        kdb::LogSwitchPortConfigMsg msg;
        pyr::UuidStringToUuidMsgStrict(id, *msg.mutable_id());
        auto* attachment = msg.mutable_binding()->mutable_attachment();
        // Only the first group of the uuid is used, so all ports made with the default kind share
        // the id "vif-0000000a".
        attachment->set_id("vif-" + id.substr(0, 8));
        if (attachmentKey != nullptr) {
            attachment->set_attachment_key(*attachmentKey);
        }
        return msg.SerializeAsString();
    }

    // Puts the objects and waits until the exporter has them.
    void AddSegment(const std::string& id, uint32_t vni, bool withVni = true) {
        server_.PutObject(1, kdb::LOG_SWITCH_CONFIG, id, Segment(id, withVni, vni));
        ASSERT_TRUE(pyr::test::Eventually([&] {
            // Starts at a value the test does not expect, so a lookup that returned 0 without
            // writing to it would not pass. For a segment without a VNI the exporter has to report
            // 0.
            uint32_t known = ~0u;
            return exporter_->GetLswitchVNI(id, &known) == 0 && known == (withVni ? vni : 0);
        }));
        Place(id, 2);
    }
    void AddPort(const std::string& id, const std::string* attachmentKey = nullptr) {
        const std::string line = "[L2Exporter][MonitorCallback] Updating LSP: " + id;
        // Counted before the object is put, because the callback runs on another thread and its
        // line could otherwise already be in the count, leaving the wait without a new one.
        // Comparing counts also lets the same port be put a second time.
        const size_t before = capture_.Count(line);
        server_.PutObject(1, kdb::LOG_SWITCH_PORT_CONFIG, id, Port(id, attachmentKey));
        ASSERT_TRUE(pyr::test::Eventually([&] { return capture_.Count(line) > before; }));
        Place(id, 3);
    }
    // Returns once the server has taken the change and does not wait for the exporter, so a test
    // has to wait for the effect itself. The id also keeps its placement.
    void Delete(kdb::ObjectType type, const std::string& id) {
        kdb::ModifyRequestMsg request;
        kdb::DeleteMsg* del = request.add_modifies()->mutable_delete_();
        del->mutable_object()->set_object_type(type);
        del->mutable_object()->set_id(id);
        ASSERT_EQ(server_.ApplyModify({request}), 0);
    }

    bool Logged(const std::string& text) const { return capture_.Contains(text); }

    std::string root_;
    pyr::test::LogCapture capture_;
    pyr::sim::KeelDbServer server_;
    boost::shared_ptr<pyr::keeldb::KeelDbClientExporter> holder_;
    boost::shared_ptr<pyr::smartnic::demux::SNDemuxUtil> demux_ =
        boost::make_shared<pyr::smartnic::demux::SNDemuxUtil>();
    std::unique_ptr<pyr::test::MerrowAgentProcess> agent_;
    boost::shared_ptr<TestL2Exporter> exporter_;
    int persona_ = 2;
    std::set<std::string> off_;
    std::vector<std::pair<int, std::string>> placed_;
};

}  // namespace l2test
