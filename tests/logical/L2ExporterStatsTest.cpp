// The layer-2 port and segment statistics on the simulated devices and libraries.
#include "L2TestSupport.h"
#include "TarnRecordBuilder.h"
#include "dfw/FilterTable.h"
#include "platform/base/RecordBytes.h"

namespace l2test {
namespace {

// The control-path and switch-security field values of port n, distinct for every offset.
uint64_t ControlPathValue(int n, size_t offset) { return 1000000ull * (n + 1) + offset; }
// Port 0 at offset 116 gives 1000116 on the control path, and port 1 at offset 260 gives
// 10000000780 for switch security. The switch-security values exceed 32 bits, so a counter cut to
// 32 bits anywhere on the way shows up as a mismatch.
uint64_t SwSecValue(int n, size_t offset) { return 5000000000ull * (n + 1) + offset * 3; }

// Records what the exporter asks of the devices, then lets the simulated ones answer.
class RecordingExporter : public TestL2Exporter {
public:
    using TestL2Exporter::TestL2Exporter;
    // Request 1 carries its record count and length in the first two 32-bit words of the block.
    // They are copied before the call is forwarded, so the pair is what the exporter sent whatever
    // the simulated device does with the block.
    int Ioctl(int fd, int request, void* argument) override {
        if (request == 1) {
            const auto* block = static_cast<const uint8_t*>(argument);
            tqdRequests.emplace_back(pyr::LoadField<uint32_t>(block), pyr::LoadField<uint32_t>(block + 4));
        }
        requests.push_back(request);
        return TestL2Exporter::Ioctl(fd, request, argument);
    }
    std::vector<std::pair<uint32_t, uint32_t>> tqdRequests;  // (records, length)
    // Request codes in call order. An entry is added even when the simulated device then fails the
    // call.
    std::vector<int> requests;
};

// Tests usually call Ports() for the simulated state and the agent, then BuildRecording(), then
// AddPort() for each port the exporter is to know, and compare a Poll() with Expected(). The
// segment tests use the fixture's plain Build() instead.
class L2StatsTest : public L2Fixture {
protected:
    // The filter table is one instance shared by the whole process. Without the reset, firewall
    // drops loaded by one test could turn up in the drop counters of the next.
    void TearDown() override {
        pyr::dfw::FilterTable::ResetForTest();
        L2Fixture::TearDown();
    }

    // Both pointers hold the same object: the fixture's helpers and Poll() work through exporter_,
    // while the tests read the recorded requests through recording_.
    void BuildRecording() {
        recording_ = boost::make_shared<RecordingExporter>(holder_, nullptr, demux_);
        exporter_ = recording_;
        holder_->client_->Start();
    }

    // n ports on DVS 1, port i at DVS port "dvport-i" with distinct field values; the agent reports them all.
    std::vector<std::string> Ports(int n, const std::string& extraLines = "", bool dvsPortIds = true) {
        std::vector<std::string> ids;
        std::string reply = kHeader;
        pyr::sim::LogicalSwitchingState state;
        for (int i = 0; i < n; ++i) {
            const std::string id = Uuid(100 + i);
            ids.push_back(id);
            // The second form stops after the DVS id and a fixed word and so gives no DVS port id.
            // That is how a test gets an empty DVS port map while the agent still reports the
            // ports.
            reply += dvsPortIds ? PortLine(id, "up", DvsId(1), id) : id + " up " + DvsId(1) + " t18\n";
            pyr::sim::LogicalSwitchPort port;
            port.dvsId = DvsId(1);
            // The port's own id serves as its DVS port id too, so no attachment key is needed
            // until a test replaces it.
            port.dvsPortId = id;
            port.logicalPortId = id;
            // Sixteen fields of eight bytes, at offsets 116, 124 and so on up to 236. Expected()
            // names its terms by these same offsets.
            for (size_t f = 0; f < 16; ++f) {
                port.controlPath[f] = ControlPathValue(i, 116 + 8 * f);
            }
            for (size_t f = 0; f < pyr::sim::kSwSecOffsets.size(); ++f) {
                port.swSec[f] = SwSecValue(i, pyr::sim::kSwSecOffsets[f]);
            }
            // The three MAC-learning values come back in reverse order in Expected(): 2000 + i in
            // slot 22, 1200 + i in slot 23 and 800 + i in slot 24.
            port.macLearning8 = 800 + i;
            port.macLearning12 = 1200 + i;
            port.macLearning20 = 2000 + i;
            state.ports.push_back(port);
        }
        // The state is built from nothing on each call, so record statuses, faults or segments a
        // test set before calling Ports() have to be set again afterwards.
        pyr::sim::SimHost::Instance().SetLogicalSwitching(state);
        StartAgent(reply + extraLines);
        return ids;
    }

    // The 36 counters the table gives port n, its control-path record valid or not.
    static std::vector<int64_t> Expected(int n, bool controlPath = true, bool macLearning = true, uint64_t rx = 0,
                                         uint64_t tx = 0, bool switchSecurity = true) {
        // A stage that failed leaves zeros in its slots. The vector keeps its length of 36, so the
        // slots of the other stages don't move.
        auto cp = [n, controlPath](size_t offset) { return controlPath ? ControlPathValue(n, offset) : 0; };
        auto ss = [n, switchSecurity](size_t offset) { return switchSecurity ? SwSecValue(n, offset) : 0; };
        // The order is the order of the exported counters. For port 0, slot 0 is 1000140 + 1000156
        // = 2000296, and the last slot adds five switch-security fields to 25000007104. Slots 1
        // and 7 are zero for every port. The drop counters stand as tx in slot 25 and rx in slot
        // 26, the reverse of the parameter order.
        std::vector<uint64_t> c = {
            cp(140) + cp(156),
            0,
            cp(124) + cp(140) + cp(156),
            cp(132) + cp(148),
            cp(212) + cp(228),
            cp(116) + cp(132) + cp(148) + cp(212) + cp(228),
            cp(188) + cp(204),
            0,
            cp(172) + cp(188) + cp(204),
            cp(180) + cp(196),
            cp(220) + cp(236),
            cp(164) + cp(180) + cp(196) + cp(220) + cp(236),
            ss(260),
            ss(204),
            ss(212),
            ss(220),
            ss(228),
            ss(116),
            ss(124),
            ss(132),
            ss(140),
            ss(148),
            macLearning ? 2000u + n : 0u,
            macLearning ? 1200u + n : 0u,
            macLearning ? 800u + n : 0u,
            tx,
            rx,
            ss(456),
            ss(464),
            ss(472),
            ss(480),
            ss(488),
            ss(496),
            ss(504),
            ss(512),
            ss(432) + ss(440) + ss(448) + ss(520) + ss(528),
        };
        // The store's vectors are signed, so the list is converted for a direct comparison. The
        // test values are far below the signed limit, so nothing changes in the conversion.
        return std::vector<int64_t>(c.begin(), c.end());
    }

    // Each poll gets a new store, so values written by an earlier poll can't satisfy a later
    // expectation.
    boost::shared_ptr<RecordingStore> Poll(PollStatType type = PollStatType::SUMMATION) {
        auto store = boost::make_shared<RecordingStore>();
        exporter_->UpdatePollStatistics(type, store);
        return store;
    }

    // Null until BuildRecording() runs; tests that use Build() must not touch it.
    boost::shared_ptr<RecordingExporter> recording_;
};

// Seventeen is one more than a full batch, so the last port proves that a second request is made
// and that its single record lands on the right port.
TEST_F(L2StatsTest, SeventeenPortsAreReadInBatchesOfSixteenAndOne) {
    auto ids = Ports(17);
    BuildRecording();
    for (const std::string& id : ids) {
        AddPort(id);
    }
    // Firewall drops of the first port.
    pyr::sim::FirewallFilter filter;
    filter.record = pyr::test::FilterRecord("f0", "vif-0", "", ids[0]);
    // Counter 40 is reported as the rx drops and 41 as the tx drops. The different values 71 and
    // 72 reveal a swap.
    filter.dropCounters = {{40, 71}, {41, 72}};
    pyr::sim::FirewallState firewall;
    firewall.filters.push_back(filter);
    pyr::sim::SimHost::Instance().SetFirewall(firewall);
    // The table is refreshed by hand after the firewall state is set and before the poll, so the
    // poll finds the drops there.
    ASSERT_EQ(pyr::dfw::FilterTable::GetInstance()->UpdateFilters(), 0);
    ASSERT_EQ(pyr::dfw::FilterTable::GetInstance()->UpdateKifStats(), 0);

    auto store = Poll();
    // The length stays 8832 for the batch of one: it does not shrink with the record count.
    EXPECT_EQ(recording_->tqdRequests, (std::vector<std::pair<uint32_t, uint32_t>>{{16, 8832}, {1, 8832}}));
    EXPECT_EQ(store->parents, std::set<std::string>{""});
    for (size_t i = 0; i < ids.size(); ++i) {
        const RecordingStore::Target* target = store->Find(1, ids[i]);
        ASSERT_NE(target, nullptr) << i;
        EXPECT_FALSE(target->accumulated);
        EXPECT_TRUE(target->errors.empty());
        // Only port 0 has a filter, so the other sixteen must show zero in both drop slots.
        EXPECT_EQ(store->Vector(1, ids[i]), i == 0 ? Expected(0, true, true, 71, 72) : Expected(static_cast<int>(i)))
            << i;
    }
    EXPECT_TRUE(Logged("[L2Exporter][UpdateDfwDropStats] DFW packet drop stats for lspId " + ids[0] +
                       ": rxPktDropDfw(71), txPktDropDfw(72)"));
    // This log line counts slots from 1: its 26 is index 25 (tx, 72) and its 27 is index 26 (rx,
    // 71).
    EXPECT_TRUE(Logged("[L2Exporter][UpdatePortStatistics] 26-72, 27-71"));
    EXPECT_TRUE(Logged("[L2Exporter][UpdateStatistics] Done with 17 stats"));
}

// Three ports, each with one thing wrong, are polled together, which also shows that a bad record
// does not disturb its neighbours in the batch.
TEST_F(L2StatsTest, ARecordStatusAnAttachmentKeyAndTheControlConnectionShapeTheCounters) {
    auto ids = Ports(3);
    const std::string otherKey = "dvpg-port-9";
    pyr::sim::SimHost::Instance().UpdateLogicalSwitching([&](pyr::sim::LogicalSwitchingState& s) {
        s.ports[0].controlPathStatus = 5;
        s.ports[1].swSecStatus = 6;
        // Port 2 sits on a port group's port: its DVS port id is the attachment key.
        s.ports[2].dvsPortId = otherKey;
    });
    // The agent is started again because its first reply still had port 2 under its own id. The
    // reply and the simulated state must agree on the DVS port id for the control-path and
    // switch-security records to be found.
    StartAgent(std::string(kHeader) + PortLine(ids[0], "up", DvsId(1), ids[0]) +
               PortLine(ids[1], "up", DvsId(1), ids[1]) + PortLine(ids[2], "up", DvsId(1), otherKey));
    BuildRecording();
    AddPort(ids[0]);
    AddPort(ids[1]);
    // The attachment key is what ties the logical port to the DVS port id in the agent's reply. It
    // also rules out MAC learning for this port, hence the zeros in slots 22 to 24.
    AddPort(ids[2], &otherKey);
    exporter_->SetControl(true, false);
    auto store = Poll();
    // The switch-security library writes each record's status anew; MAC learning reads it as that stage left it.
    EXPECT_EQ(store->Vector(1, ids[0]), Expected(0, false, true));
    // Status 6 costs port 1 two groups of counters: its switch-security slots and, because the
    // same status is read again, its MAC-learning slots.
    EXPECT_EQ(store->Vector(1, ids[1]), Expected(1, true, false, 0, 0, false));
    EXPECT_EQ(store->Vector(1, ids[2]), Expected(2, true, false));
    for (const std::string& id : ids) {
        ASSERT_NE(store->Find(1, id), nullptr);
        // A control connection that is down adds an error to each target but does not hold back
        // the counters checked above.
        EXPECT_EQ(store->Find(1, id)->errors, std::vector<int>{-5000}) << id;
        EXPECT_TRUE(Logged("[L2Exporter][UpdateTQDStats] Control connection for " + id + " is down"));
    }
    EXPECT_TRUE(Logged("[L2Exporter][UpdateTQDStats] ioctl returned status 0x5 for LPID " + ids[0]));
    EXPECT_TRUE(Logged("[L2Exporter][UpdateSwSecStats] Failed to get stats for port " + ids[1] + ", status 0x6"));
    EXPECT_TRUE(Logged("[L2Exporter][UpdateMacLearningStats] statsRequestBuf status 0x6 for LPID " + ids[1]));
    EXPECT_TRUE(Logged("[L2Exporter][UpdateMacLearningStats] DVPort does not support mac learning."));
    // The MAC-learning request went for the two ports on their own ids only.
    EXPECT_EQ(std::count(recording_->requests.begin(), recording_->requests.end(), 4124), 2);
}

TEST_F(L2StatsTest, AnEmptyDvsPortMapSkipsTwoStagesAndMacLearningStillReports) {
    auto ids = Ports(2, "", false);
    BuildRecording();
    AddPort(ids[0]);
    AddPort(ids[1]);
    // A batch of an earlier poll leaves non-zero statuses behind.
    {
        // The ids depend only on the index, so this call gives the same two ports again, now with
        // DVS port ids, and the ports already added stay valid.
        auto full = Ports(2);
        pyr::sim::SimHost::Instance().UpdateLogicalSwitching([](pyr::sim::LogicalSwitchingState& s) {
            s.ports[0].controlPathStatus = s.ports[1].controlPathStatus = 9;
        });
        Poll();
        // Back to a reply without DVS port ids, with a new state that no longer holds status 9.
        Ports(2, "", false);
    }
    // Drops the requests of the earlier poll, so the exact list below belongs to the next one.
    recording_->requests.clear();
    auto store = Poll();
    // One MAC-learning request per port and no request 1: with no DVS port to ask about, the
    // control-path device is not queried at all.
    EXPECT_EQ(recording_->requests, (std::vector<int>{4124, 4124}));
    for (int i = 0; i < 2; ++i) {
        std::vector<int64_t> expected(36, 0);
        expected[22] = 2000 + i;
        expected[23] = 1200 + i;
        expected[24] = 800 + i;
        EXPECT_EQ(store->Vector(1, ids[i]), expected) << i;
    }
}

// In each case one stage fails as a whole. Its counters become zero while those of the other two
// stages must still arrive.
TEST_F(L2StatsTest, DeviceAndLibraryFaultsEndTheirStageOnly) {
    auto ids = Ports(2);
    BuildRecording();
    AddPort(ids[0]);
    AddPort(ids[1]);
    // The three flags say which groups of counters survive the fault, and they are passed on to
    // Expected().
    struct Case {
        const char* name;
        std::function<void(pyr::sim::SwitchingState&, pyr::sim::LogicalSwitchingState&)> fault;
        bool controlPath;
        bool switchSecurity;
        bool macLearning;
        std::string logged;
    };
    // When the switch-security library call fails as a whole, MAC learning still reports, unlike
    // the single record with a bad status in the earlier test, which loses both.
    const std::vector<Case> cases = {
        {"control path cannot be opened", [](auto& s, auto&) { s.faults.tqdOpenErrno = EACCES; }, false, true, true,
         "[L2Exporter][UpdateTQDStats] Failed to open chardev: Permission denied"},
        {"control path ioctl fails", [](auto& s, auto&) { s.faults.ioctlErrno[1] = EIO; }, false, true, true,
         "[L2Exporter][UpdateTQDStats] ioctl error status: Input/output error"},
        {"switch security fails", [](auto&, auto& l) { l.faults.library["GetSwSecExportStats"] = 7; }, true, false,
         true,
         "[L2Exporter][UpdateSwSecStats] Failed to get Switch security stats, err = switch security module not loaded "
         "(7)"},
        {"virtual switch cannot be opened", [](auto& s, auto&) { s.faults.vswitchOpenErrno = ENOENT; }, true, true,
         false, "[L2Exporter][UpdateMacLearningStats] Failed to open chardev: No such file or directory"},
        {"MAC learning ioctl fails", [](auto& s, auto&) { s.faults.ioctlErrno[4124] = EIO; }, true, true, false,
         "[L2Exporter][UpdateMacLearningStats] ioctl error for " + ids[0] + ": Input/output error"},
    };
    for (const Case& c : cases) {
        pyr::sim::SwitchingState switching;
        // The ports are copied from the current state and only the faults are cleared. Together
        // with the new switching state this keeps the fault of one case from reaching the next.
        pyr::sim::LogicalSwitchingState logical = *pyr::sim::SimHost::Instance().LogicalSwitching();
        logical.faults = {};
        c.fault(switching, logical);
        pyr::sim::SimHost::Instance().SetSwitching(switching);
        pyr::sim::SimHost::Instance().SetLogicalSwitching(logical);
        // Without this, a message logged by an earlier case could satisfy the check at the end of
        // this one.
        capture_.Clear();
        auto store = Poll();
        for (int i = 0; i < 2; ++i) {
            std::vector<int64_t> expected = Expected(i, c.controlPath, c.macLearning, 0, 0, c.switchSecurity);
            EXPECT_EQ(store->Vector(1, ids[i]), expected) << c.name << " port " << i;
        }
        EXPECT_TRUE(Logged(c.logged)) << c.name;
    }
}

TEST_F(L2StatsTest, OnlyTheSummationPollOfPlacedPortsWritesAnything) {
    auto ids = Ports(2);
    BuildRecording();
    AddPort(ids[0]);
    AddPort(ids[1]);
    auto store = Poll(PollStatType::OVERWRITE);
    EXPECT_TRUE(store->targets.empty());
    EXPECT_TRUE(Logged("[L2Exporter][UpdatePollStatistics] Unsupported stat type 0 expected 1"));
    // The unsupported type is turned away before any device is asked.
    EXPECT_TRUE(recording_->requests.empty());

    // Under persona 2 the listed port is left out and the other one is still served.
    SetPersona(2, {ids[1]});
    store = Poll();
    EXPECT_NE(store->Find(1, ids[0]), nullptr);
    EXPECT_EQ(store->Find(1, ids[1]), nullptr);

    // Persona 3 yields no targets at all, though both ports are still registered.
    SetPersona(3);
    store = Poll();
    EXPECT_TRUE(store->targets.empty());

    // A store that refuses a target leaves it out and goes on.
    SetPersona(2);
    store = boost::make_shared<RecordingStore>();
    // The refusal has to be in place before the update runs, so this store is made by hand instead
    // of through Poll().
    store->refused.insert(ids[0]);
    exporter_->UpdatePollStatistics(PollStatType::SUMMATION, store);
    EXPECT_EQ(store->Find(1, ids[0]), nullptr);
    EXPECT_EQ(store->Vector(1, ids[1]), Expected(1));
    EXPECT_TRUE(Logged("[L2Exporter][UpdateTQDStats] targetId " + ids[0] + " Got null statistics store ptr"));
}

// The counter file decides both which counters are given and in what order; the order in which the
// library returns them does not matter.
TEST_F(L2StatsTest, SegmentsGiveTheFilesCountersInItsOrder) {
    WriteCounterList(R"({"modules": ["overlay", "arp", "nolist", "empty"],
        "counter_lists": {"overlay": ["tx_pkts", "rx_pkts", "drops"], "arp": ["requests"], "empty": []}})");
    const std::string segment = Uuid(1, 0xb);
    const std::string unplaced = Uuid(2, 0xb);
    pyr::sim::LogicalSwitchingState state;
    pyr::sim::Segment s;
    s.vni = 5001;
    // rx_pkts appears twice and the later value, 11, is the one expected. The module "other" is
    // not in the file and must add nothing.
    s.counters = {{"overlay", {{"rx_pkts", 10}, {"tx_pkts", 20}, {"rx_pkts", 11}}},
                  {"arp", {{"requests", 30}}},
                  {"other", {{"x", 1}}}};
    state.segments[5001] = s;
    // The second segment has the same counters, so its absence from the store comes from its
    // placement and not from missing data.
    s.vni = 5002;
    state.segments[5002] = s;
    pyr::sim::SimHost::Instance().SetLogicalSwitching(state);
    Build();
    AddSegment(segment, 5001);
    AddSegment(unplaced, 5002);
    SetPersona(2, {unplaced});

    auto store = boost::make_shared<RecordingStore>();
    // One target for each outcome: a served segment, one excluded by the persona, one that was
    // never added and so has no VNI, and an unknown stat type. None of the last three may end the
    // request.
    std::vector<boost::shared_ptr<TargetContextNew>> targets = {
        boost::make_shared<TargetContextNew>(segment, 2, ""), boost::make_shared<TargetContextNew>(unplaced, 2, ""),
        boost::make_shared<TargetContextNew>(Uuid(3, 0xb), 2, ""), boost::make_shared<TargetContextNew>("x", 9, "")};
    exporter_->UpdateOnDemandStatistics(targets, store);
    // tx_pkts 20, rx_pkts 11, drops 0, requests 30. A listed counter the library lacks keeps its
    // slot as zero, while modules with no list or an empty one take no slot.
    EXPECT_EQ(store->Vector(2, segment), (std::vector<int64_t>{20, 11, 0, 30}));
    EXPECT_FALSE(store->Find(2, segment)->accumulated);
    EXPECT_EQ(store->Find(2, unplaced), nullptr);
    EXPECT_EQ(store->targets.size(), 1u);
    EXPECT_TRUE(Logged("[L2Exporter][SegmentDPStatsHandler] Counter [overlay]-drops, not found"));
    EXPECT_TRUE(Logged("[L2Exporter][SegmentDPStatsHandler] Failed to get VNI for LS " + Uuid(3, 0xb)));
    EXPECT_TRUE(Logged("[L2Exporter][UpdateOnDemandStatistics] Unsupported stat type: 9"));

    // The library failing.
    pyr::sim::SimHost::Instance().UpdateLogicalSwitching(
        [](auto& l) { l.faults.library["OBSRVQRK_MonitorGetAllCounters"] = 3; });
    store = boost::make_shared<RecordingStore>();
    // The same segment was served a moment ago, so the library fault alone explains the empty
    // store.
    exporter_->UpdateOnDemandStatistics({targets[0]}, store);
    EXPECT_TRUE(store->targets.empty());
    EXPECT_TRUE(Logged("[L2Exporter][SegmentDPStatsHandler] Failed to get LS stats for VNI 5001"));
}

// Targets are handled in order. A port target that needs the agent's map ends the request when the
// map can't be had, but what was written before it stays.
TEST_F(L2StatsTest, AnOnDemandRequestEndsAtAPortTargetWhoseMapCannotBeHad) {
    const std::string first = Uuid(1, 0xb);
    const std::string second = Uuid(2, 0xb);
    pyr::sim::LogicalSwitchingState state;
    pyr::sim::Segment s;
    s.vni = 7;
    s.counters = {{"overlay", {{"rx_pkts", 1}, {"tx_pkts", 2}}}, {"arp", {{"requests", 3}}}};
    state.segments[7] = s;
    pyr::sim::SimHost::Instance().SetLogicalSwitching(state);
    Build();  // no agent
    AddSegment(first, 7);
    // Both segments use VNI 7, so the second would have counters to show if the request reached
    // it.
    AddSegment(second, 7);
    auto store = boost::make_shared<RecordingStore>();
    exporter_->UpdateOnDemandStatistics(
        {boost::make_shared<TargetContextNew>(first, 2, ""), boost::make_shared<TargetContextNew>(Uuid(100), 1, ""),
         boost::make_shared<TargetContextNew>(second, 2, "")},
        store);
    EXPECT_EQ(store->Vector(2, first), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(store->targets.size(), 1u);

    // With the agent, the named port and the segment after it are served.
    auto ids = Ports(2);
    // Ports() has just replaced the whole simulated state, so the segment must be put back.
    pyr::sim::SimHost::Instance().UpdateLogicalSwitching([&](auto& l) { l.segments[7] = s; });
    AddPort(ids[0]);
    AddPort(ids[1]);
    store = boost::make_shared<RecordingStore>();
    exporter_->UpdateOnDemandStatistics(
        {boost::make_shared<TargetContextNew>(ids[1], 1, ""), boost::make_shared<TargetContextNew>(Uuid(999), 1, ""),
         boost::make_shared<TargetContextNew>(second, 2, "")},
        store);
    // Only the port that was named is written, although both were added. The unknown port between
    // the two valid targets is passed over and does not stop the request.
    EXPECT_EQ(store->Vector(1, ids[1]), Expected(1));
    EXPECT_EQ(store->Find(1, ids[0]), nullptr);
    EXPECT_EQ(store->Vector(2, second), (std::vector<int64_t>{1, 2, 3}));
    store = boost::make_shared<RecordingStore>();
    exporter_->UpdateOnDemandStatistics(std::vector<boost::shared_ptr<TargetContextNew>>(), store);
    EXPECT_TRUE(Logged("[L2Exporter][UpdateOnDemandStatistics] targetIdList is empty"));
}

// A record's ids, looked up as views, find exactly the entry the map keeps under the same two texts, among many
// (every bucket of the map in use) and beside near misses: the other order, a text one character longer or
// shorter, an empty half.
TEST(DvsPortLookupTest, TheRecordsIdsFindTheEntryOfTheSameTwoTexts) {
    DvsPortMap dvsPorts;
    const std::string dvs = "50 2a 6b 11 22 33 44 55 66 77 88 99 aa bb cc";
    const std::string otherDvs = "50 2a 6b 11 22 33 44 55 66 77 88 99 aa bb cd";
    // Even numbers go to the first switch and odd ones to the second. The two ids differ only in
    // their last character, so a comparison that stops early would mix them up.
    for (int i = 0; i < 500; ++i) {
        const std::string port = "dvport-" + std::to_string(i);
        dvsPorts[{i % 2 == 0 ? dvs : otherDvs, port}] = "lsp-" + std::to_string(i);
    }
    // An empty DVS id is a valid key half, and the loop below must find this entry like the
    // others.
    dvsPorts[{"", "unswitched"}] = "lsp-empty-dvs";
    for (const auto& [key, portId] : dvsPorts) {
        const std::string dvsText = key.first;  // a copy elsewhere in memory, as a record's text is
        const std::string portText = key.second;
        auto found = FindDvsPort(dvsPorts, dvsText, portText);
        ASSERT_NE(found, dvsPorts.end()) << key.first << " / " << key.second;
        EXPECT_EQ(found->second, portId);
    }
    struct Miss {
        std::string dvsId;
        std::string dvsPortId;
    };
    // Each pair is close to a stored key but equal to none. For example, "dvport-1" exists, but
    // only under the other switch, because 1 is odd.
    const Miss misses[] = {
        {"dvport-0", dvs},
        {dvs, "dvport-1"},  // port 1 is on the other switch
        {dvs, "dvport-0 "},
        {dvs, "dvport-"},
        {dvs.substr(0, dvs.size() - 1), "dvport-0"},
        {"", ""},
        {dvs, ""},
        {"", "dvport-0"},
        {" unswitched", ""},
        {"", "unswitched "},
    };
    for (const Miss& miss : misses) {
        EXPECT_EQ(FindDvsPort(dvsPorts, miss.dvsId, miss.dvsPortId), dvsPorts.end())
            << "'" << miss.dvsId << "' / '" << miss.dvsPortId << "'";
    }
}

}  // namespace
}  // namespace l2test
