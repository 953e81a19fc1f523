// The load-balancer vertical over the load-balancer section of the simulated host.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <cerrno>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "DlbTestSupport.h"
#include "Eventually.h"
#include "LogCapture.h"
#include "base/Logger.h"
#include "core/UuidMsg.h"
#include "platform/host/SNDemuxUtil.h"
#include "verticals/logical/DlbExporter.h"

namespace {

namespace agg = quorin::pyr::agg_service;
using namespace dlbtest;
using pyr::sim::LbFault;
using pyr::sim::SimHost;

// Every vector written, in write order, with the store it went to.
class OrderedFactory : public IStatsStoreFactory {
public:
    struct Write {
        int type;
        std::string target;
        std::string parent;
        std::vector<int64_t> values;
        bool accumulate;
    };
    // Appends to the factory that made it through a reference, so a store must not be used after
    // its factory is gone.
    class Store : public ITargetStatsStore {
    public:
        Store(OrderedFactory& owner, int type, std::string target, std::string parent)
            : owner_(owner), type_(type), target_(std::move(target)), parent_(std::move(parent)) {}
        // Records nothing and reports failure, so a value written singly instead of as a vector
        // would be missing from the writes a test expects.
        int AddStat(const std::string&, int64_t, bool) override { return -1; }
        int AddStats(const std::vector<int64_t>& values, bool accumulate) override {
            owner_.writes.push_back({type_, target_, parent_, values, accumulate});
            return 0;
        }
        int AddError(int) override { return 0; }
        void ClearErrors() override {}
        uint64_t ErrorCount() const override { return 0; }

    private:
        OrderedFactory& owner_;
        int type_;
        std::string target_;
        std::string parent_;
    };

    boost::shared_ptr<ITargetStatsStore> GetTargetStatsStore(const std::string&, const std::string&, const std::string&,
                                                             const std::string&) override {
        // The overload keyed by strings yields no store; writes can be recorded through the
        // numeric type alone.
        return nullptr;
    }
    boost::shared_ptr<ITargetStatsStore> GetTargetStatsStore(int type, const std::string& target,
                                                             const std::string& parent) override {
        // Stands in for a target the real factory has no store for, so that tests can see how the
        // exporter carries on without one.
        if (refused.count(target) != 0) {
            return nullptr;
        }
        return boost::make_shared<Store>(*this, type, target, parent);
    }
    boost::shared_ptr<IErrorStore> GetErrorStore() override { return nullptr; }

    // (type, target, parent) of each write.
    std::vector<std::tuple<int, std::string, std::string>> Keys() const {
        std::vector<std::tuple<int, std::string, std::string>> keys;
        for (const Write& w : writes) {
            keys.emplace_back(w.type, w.target, w.parent);
        }
        return keys;
    }

    std::vector<Write> writes;
    // Full target names, with a member written as pool id, "__" and its texts.
    std::set<std::string> refused;
};

using Keys = std::vector<std::tuple<int, std::string, std::string>>;

// A record's vector: -1, then c0-c11 of Block(base), then three -1.
std::vector<int64_t> RecordVector(uint64_t base) {
    // Sixteen slots in total. Base 6000, for example, gives -1, then 6010, 6012, 6011 and the rest
    // of the mapped counters, then the three trailing -1.
    std::vector<int64_t> v{-1};
    for (int64_t c : Mapped(base)) {
        v.push_back(c);
    }
    v.insert(v.end(), {-1, -1, -1});
    return v;
}

// Runs the whole exporter over the simulated host. A test loads services, calls Start to build the
// exporter and wait for its background status read, then calls one of the exporter's entry points
// and checks the recorded writes or messages and the log. Services loaded before Start are there
// for the first cached read; those loaded later reach the cache with a later read.
class DlbExporterTest : public ::testing::Test {
protected:
    void SetUp() override {
        SimHost::Instance().Reset();
        level_ = pyr::Logger::logLevel.load();
        pyr::Logger::logLevel = 6;
        SetPlacement(3);
    }
    void TearDown() override {
        // The exporter goes first, because its status cache reads the host in the background and
        // logs while doing so; the level and the host are restored once that has ended.
        exporter_.reset();
        pyr::Logger::logLevel = level_;
        SimHost::Instance().Reset();
    }
    // Builds the vertical and waits for its status cache's first read.
    void Start(size_t reads = 1) {
        exporter_ = boost::make_shared<DlbExporter>(boost::make_shared<pyr::smartnic::demux::SNDemuxUtil>());
        WaitForReads(reads);
    }
    void WaitForReads(size_t reads) {
        // Counts log lines since the last clear, so a test that clears the log starts counting
        // from zero again. A failed ASSERT here leaves just this helper, not the test that called
        // it.
        ASSERT_TRUE(pyr::test::Eventually(
            [&] { return log_.Count("[DLBExporter][Fetch] DLB Status cache gets status in") >= reads; }));
    }
    OrderedFactory OnDemand(int type, const std::string& target, const std::string& service) {
        OrderedFactory factory;
        // The factory lives on the stack, so the pointer gets a deleter that does nothing; the
        // default one would free a local object. This relies on the exporter dropping the store
        // before the call returns.
        auto store = boost::shared_ptr<OrderedFactory>(&factory, [](OrderedFactory*) {});
        exporter_->UpdateOnDemandStatistics({boost::make_shared<TargetContextNew>(target, type, service)}, store);
        return factory;
    }
    std::vector<boost::shared_ptr<PullTarget>> Targets(const std::vector<std::string>& ids) {
        std::vector<boost::shared_ptr<PullTarget>> targets;
        for (const std::string& id : ids) {
            targets.push_back(boost::make_shared<PullTarget>(id));
        }
        return targets;
    }

    pyr::test::LogCapture log_;
    boost::shared_ptr<DlbExporter> exporter_;
    int level_ = 4;
};

TEST_F(DlbExporterTest, OnDemandQueriesByStatisticsType) {
    SetServices({FullService()});
    Start();
    const std::string s = Service(1);
    const std::string m1 = Pool(1) + "__m1__10.0.0.1:80";
    const std::string m2 = Pool(1) + "__m2";
    const std::string m3 = Pool(2) + "__m3__10.0.0.3:53";
    struct Case {
        int type;
        std::string target;
        Keys keys;
        std::string query;  // the info line of the query, or the error line of a refused type
    };
    // Members are written before the pool they belong to: m1, m2, pool 1, then m3, pool 2. All
    // five have type 6 and the service as parent.
    const Keys pools = {{6, m1, s}, {6, m2, s}, {6, Pool(1), s}, {6, m3, s}, {6, Pool(2), s}};
    // A service query covers everything: the service itself, its virtual servers, then the same
    // pool sequence as a query of type 7.
    Keys all = {{3, s, s}, {4, VirtualServer(1), s}, {4, VirtualServer(2), s}};
    all.insert(all.end(), pools.begin(), pools.end());
    for (const Case& c : std::vector<Case>{
             {1, s, all, "[DLBExporter][LBStatsHandler] Gots stats query[1] for DLB: " + s},
             {2, s, {}, "[DLBExporter][HAStatsHandler] Do not support HA stats query[2] for DLB"},
             {3, s, {}, "[DLBExporter][ServiceStatsHandler] Do not support Service stats query[3] for LBS"},
             {4,
              VirtualServer(2),
              {{4, VirtualServer(2), s}},
              "[DLBExporter][VServerStatsHandler] Got virtual server stats query[4] for LBS " + s +
                  ": VServer: " + VirtualServer(2)},
             {5,
              s,
              {{4, VirtualServer(1), s}, {4, VirtualServer(2), s}},
              "[DLBExporter][VServersStatsHandler] Got virtual servers stats query[5] for DLB: " + s},
             {6,
              Pool(1),
              {{6, m1, s}, {6, m2, s}, {6, Pool(1), s}},
              "[DLBExporter][PoolStatsHandler] Got pool stats query[6] for DLB: " + s + " Pool: " + Pool(1)},
             {7, s, pools, "[DLBExporter][PoolsStatsHandler] Got pools stats query[7] for target " + s},
             {8, s, {}, "[DLBExporter][NullStatsHandler] Unexpected stats type 8 for DLBS"},
         }) {
        log_.Clear();
        OrderedFactory factory = OnDemand(c.type, c.target, s);
        EXPECT_EQ(factory.Keys(), c.keys) << "type " << c.type;
        // An empty key list marks a type that is refused, 2, 3 or 8, and its line is expected with
        // an error code; an answered query logs a line without one.
        EXPECT_EQ(Logged(log_, c.query, c.keys.empty() ? "QEN12004" : ""), 1u) << c.query;
        for (const auto& w : factory.writes) {
            // The counters are running totals from the module, so each write must replace the
            // stored value; adding them up would count the same traffic again.
            EXPECT_FALSE(w.accumulate);
        }
    }

    // The vectors of a service-level query.
    OrderedFactory factory = OnDemand(1, s, s);
    // One service, two virtual servers, three members and two pools make eight writes.
    ASSERT_EQ(factory.writes.size(), 8u);
    EXPECT_EQ(factory.writes[0].values, (std::vector<int64_t>{-1, 101, 103, 102, 104, -1, -1, -1, -1}));
    EXPECT_EQ(factory.writes[1].values, RecordVector(1000));
    EXPECT_EQ(factory.writes[2].values, RecordVector(2000));
    EXPECT_EQ(factory.writes[3].values, RecordVector(4000));
    EXPECT_EQ(factory.writes[4].values, RecordVector(5000));
    // Index 5 is pool 1, base 3000, which follows its members at 3 and 4. Index 7 is pool 2 for
    // the same reason, after m3 at index 6.
    EXPECT_EQ(factory.writes[5].values, RecordVector(3000));
    EXPECT_EQ(factory.writes[7].values, RecordVector(6000));
    EXPECT_TRUE(log_.Contains("[DLBExporter][LBStatsHandler] DLB LBS stats: lbs: " + s +
                              " lbs stats{ [101,103,102,104,0,0,0,0] } servers stats{ server: " + VirtualServer(1)));
}

TEST_F(DlbExporterTest, AServiceThisNodeDoesNotServeIsNotRead) {
    // On a host with SmartNICs, every port of the service is on one.
    SetServices({FullService()});
    std::map<std::string, std::list<std::string>> placed;
    for (unsigned n = 1; n <= 4; ++n) {
        placed[Port(n)] = {"sn-1"};
    }
    // Persona 1 counts just the ports that are on no SmartNIC. With all four on sn-1 no ready port
    // is left, so the service is not active here and its statistics must not be read.
    SetPlacement(1, placed);
    Start();
    // Types 2, 3 and 8 are left out because they are refused whatever the service's state.
    for (int type : {1, 4, 5, 6, 7}) {
        log_.Clear();
        EXPECT_TRUE(OnDemand(type, type == 6 ? Pool(1) : VirtualServer(1), Service(1)).writes.empty());
        EXPECT_EQ(log_.Count("DLB " + Service(1) + " is not active in this node"), 1u) << type;
    }
}

TEST_F(DlbExporterTest, AFailedReadWritesNothing) {
    Start();
    const std::string s = Service(1);
    struct Case {
        int type;
        std::string target;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {1, s, "[DLBExporter][LBStatsHandler] Cannot get LB stats for DLB: " + s},
             {4, VirtualServer(1),
              "[DLBExporter][VServerStatsHandler] Cannot get stats for vserver with DLB: " + s +
                  " VServer: " + VirtualServer(1)},
             {5, s, "[DLBExporter][VServersStatsHandler] Cannot get stats for all vservers with DLB: " + s},
             {6, Pool(1),
              "[DLBExporter][PoolStatsHandler] Cannot get stats for pool with DLB: " + s + " Pool: " + Pool(1)},
             {7, s, "[DLBExporter][PoolsStatsHandler] Cannot get stats for all pools with DLB: " + s}}) {
        // The service's status reads, its statistics reads fail.
        SetServices({FullService()}, {{7, 0, "", EIO, {}, {}, {}}});
        log_.Clear();
        // The fault hits the fetch step of any kind of statistics, while the status read still
        // works. The query thus gets past the activity check and fails in the read itself, which
        // must leave no partial writes.
        EXPECT_TRUE(OnDemand(c.type, c.target, s).writes.empty()) << c.type;
        EXPECT_EQ(Logged(log_, c.error, "QEN12003"), 1u) << c.error;
    }
}

TEST_F(DlbExporterTest, ATargetWithoutAStoreIsSkipped) {
    SetServices({FullService()});
    Start();
    OrderedFactory factory;
    factory.refused = {VirtualServer(1), Pool(1) + "__m2"};
    exporter_->UpdateOnDemandStatistics({boost::make_shared<TargetContextNew>(Service(1), 1, Service(1))},
                                        boost::shared_ptr<OrderedFactory>(&factory, [](OrderedFactory*) {}));
    // Eight writes less the two refused targets. Refusing a member doesn't hold back its pool or
    // the other member, and a refused virtual server doesn't stop the next one.
    EXPECT_EQ(factory.writes.size(), 6u);
}

TEST_F(DlbExporterTest, ServiceStatusPulls) {
    SetServices({FullService(), ServiceWithPorts(2, {})});
    Start();
    std::vector<boost::shared_ptr<agg::LbServiceStatusMsg>> out;
    exporter_->UpdateLbServiceStatus(Targets({Service(1), "", Service(1) + "__detail", Service(2), Service(3)}), out);
    // Five targets give four messages, because the empty id is skipped. The rest keep the order of
    // the request, so out[1] is the "__detail" one.
    ASSERT_EQ(out.size(), 4u);

    // Counts only: ready, not ready, conflict, in that order.
    EXPECT_EQ(out[0]->service_id(), Service(1));
    EXPECT_EQ(out[0]->service_status(), 9);
    ASSERT_EQ(out[0]->service_status_detail_size(), 3);
    std::vector<std::pair<int, int64_t>> details;
    for (const auto& d : out[0]->service_status_detail()) {
        details.emplace_back(d.status(), d.instance_number());
        EXPECT_EQ(d.instance_detail_size(), 0);
    }
    // Pairs of status code and port count. The codes run 1, 3, 2, so the position of a detail
    // doesn't follow from its code; the lists of ports below use the same positions.
    EXPECT_EQ(details, (std::vector<std::pair<int, int64_t>>{{1, 2}, {3, 1}, {2, 1}}));
    EXPECT_FALSE(out[0]->has_timestamp());

    // "__detail": the same with the ports behind each count.
    EXPECT_EQ(out[1]->service_id(), Service(1));
    ASSERT_EQ(out[1]->service_status_detail_size(), 3);
    std::vector<std::vector<std::string>> ports;
    for (const auto& d : out[1]->service_status_detail()) {
        ports.emplace_back();
        for (const auto& instance : d.instance_detail()) {
            ports.back().push_back(instance.attachment_id());
        }
    }
    EXPECT_EQ(ports, (std::vector<std::vector<std::string>>{{Port(1), Port(2)}, {Port(3)}, {Port(4)}}));

    // A service without ports and one the module does not know: zero counts.
    EXPECT_EQ(out[2]->service_id(), Service(2));
    // Service 2 has no ports, and counts of 0/0/0 give 7, the same value as a service whose ports
    // are all ready.
    EXPECT_EQ(out[2]->service_status(), 7);
    EXPECT_EQ(out[3]->service_id(), Service(3));
    EXPECT_EQ(out[3]->service_status_detail(0).instance_number(), 0);

    EXPECT_EQ(log_.Count("[DLBExporter][UpdateLbServiceStatus] DLB Update LB "), 4u) << "the empty id is not logged";
    EXPECT_TRUE(log_.Contains("[DLBExporter][UpdateLbServiceStatus] DLB Update LB " + Service(1) + "__detail status"));
    // The suffix is part of the first log line but not of this one, which prints the service id
    // after the suffix has been taken off.
    EXPECT_TRUE(log_.Contains("[DLBExporter][UpdateLbServiceStatus] DLB status: UUID: " + Service(1) +
                              " Status: 9 ReadyCnt:2 NotReadyCnt:1 ConflictCnt:1"));
}

TEST_F(DlbExporterTest, AServiceStatusThatCannotBeReadAddsNothing) {
    SetServices({FullService()}, {{12, LbFault::kDetail, Service(1), EIO, {}, {}, {}}});
    Start();
    std::vector<boost::shared_ptr<agg::LbServiceStatusMsg>> out;
    // Without its suffix the second target is an empty id, which would ask the agent for every
    // service. It has to fail like an unreadable service and must not answer for the whole host.
    exporter_->UpdateLbServiceStatus(Targets({Service(1) + "__detail", "__detail"}), out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(
        Logged(log_, "[DLBExporter][UpdateLbServiceStatus] DLB failed to get status for " + Service(1), "QEN12003"),
        1u);
    // The suffix alone names no service.
    EXPECT_EQ(Logged(log_, "[DLBExporter][UpdateLbServiceStatus] DLB failed to get status for ", "QEN12003"), 2u);
}

TEST_F(DlbExporterTest, HostWideStatusWithAnEmptyCache) {
    Start();
    std::vector<boost::shared_ptr<agg::HostLbServiceStatusMsg>> out;
    exporter_->UpdateHostLbServiceStatus(Targets({Service(1)}), out);
    // With no services loaded the pull adds no message at all, while the runtime status below is
    // still a message, with a timestamp and no entities.
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(log_.Contains("[DLBExporter][UpdateHostLbServiceStatus] DLB failed to get status"));

    boost::optional<DlbExporter::StatusPtr> status = exporter_->GetLbServiceStatusGenericRuntime();
    // Checks the optional and the pointer inside it, since either could be empty.
    ASSERT_TRUE(status && *status);
    EXPECT_GT((*status)->timestamp(), 0u);
    EXPECT_EQ((*status)->entity_status_size(), 0);
    EXPECT_TRUE(log_.Contains("[DLBExporter][GetLbServiceStatusGenericRuntime] DLB Status Get: failed to get status"));
}

TEST_F(DlbExporterTest, HostWideStatusFromTheSnapshotWhileTheRequestedRefreshServesTheNext) {
    SetServices({FullService(), ServiceWithPorts(2, {1, 1})});
    Start();
    // The pull asks for a new read before it takes the snapshot, so the fetcher may or may not have replaced it
    // by then: a service that appears after the first read is in the answer or in the next, never half of it.
    SimHost::Instance().UpdateLoadBalancer(
        [](pyr::sim::LoadBalancerState& state) { state.services.push_back(ServiceWithPorts(3, {0})); });
    std::vector<boost::shared_ptr<agg::HostLbServiceStatusMsg>> out;
    // The log line Start waits for doesn't guarantee that the cache already serves the result, so
    // the pull is repeated until it answers. The list is cleared each time because the pull
    // appends to it.
    ASSERT_TRUE(pyr::test::Eventually([&] {
        out.clear();
        exporter_->UpdateHostLbServiceStatus({}, out);
        return !out.empty();
    })) << "the first read never reached the cache";
    ASSERT_EQ(out.size(), 1u);
    EXPECT_GT(out[0]->timestamp(), 0u);
    // Two services if the snapshot dates from before service 3 was added, three if the refresh was
    // quicker. The checks that follow use the first two, which are the same in both cases.
    ASSERT_GE(out[0]->lb_service_status_size(), 2);
    ASSERT_LE(out[0]->lb_service_status_size(), 3);
    EXPECT_EQ(out[0]->lb_service_status(0).service_id(), Service(1));
    EXPECT_EQ(out[0]->lb_service_status(0).service_status(), 9);
    EXPECT_EQ(out[0]->lb_service_status(0).service_status_detail(0).instance_detail_size(), 0);
    EXPECT_EQ(out[0]->lb_service_status(1).service_id(), Service(2));
    // Both ports of service 2 are in state 1, so the counts are 0/2/0 and the value is 8.
    EXPECT_EQ(out[0]->lb_service_status(1).service_status(), 8);

    DlbExporter::StatusPtr status;
    // Each call also asks for a new read, so repeating it brings the cache up to date without a
    // separate trigger. An empty optional becomes a null pointer, which the condition treats as
    // not ready yet.
    ASSERT_TRUE(pyr::test::Eventually([&] {
        status = exporter_->GetLbServiceStatusGenericRuntime().value_or(DlbExporter::StatusPtr());
        return status && status->entity_status_size() == 3;
    })) << "the requested read never served the new service";
    // Service 3 was appended to the host's list, and the status keeps that order, so it comes
    // third.
    const auto& third = status->entity_status(2);
    EXPECT_EQ(pyr::UuidMsgToString(third.entity_id()), Service(3));
    EXPECT_EQ(third.lb_service_status().service_id(), Service(3));
    EXPECT_EQ(third.lb_service_status().service_status(), 7);
    EXPECT_EQ(third.lb_service_status().service_status_detail(0).instance_number(), 1);
    // Host-wide statuses carry counts without port names, even for the one ready port counted
    // here.
    EXPECT_EQ(third.lb_service_status().service_status_detail(0).instance_detail_size(), 0);
}

TEST_F(DlbExporterTest, RuntimeStatusesAreTheSameOnlyWithoutEntities) {
    Start();
    auto empty = boost::make_shared<quorin::pyr::agg_service::status::GenericRuntimeStatusUpdateMsg>();
    empty->set_timestamp(1);
    auto other = boost::make_shared<quorin::pyr::agg_service::status::GenericRuntimeStatusUpdateMsg>();
    other->set_timestamp(2);
    auto one = boost::make_shared<quorin::pyr::agg_service::status::GenericRuntimeStatusUpdateMsg>();
    one->add_entity_status();
    // True means the same. The timestamps 1 and 2 differ and must not matter, or an idle host
    // would look changed at each read.
    EXPECT_TRUE(exporter_->LbServiceStatusGenericRuntimeDiff(empty, other));
    EXPECT_TRUE(exporter_->LbServiceStatusGenericRuntimeDiff(nullptr, empty));
    EXPECT_FALSE(exporter_->LbServiceStatusGenericRuntimeDiff(empty, one));
    EXPECT_FALSE(exporter_->LbServiceStatusGenericRuntimeDiff(one, empty));
    // A status with entities differs even from itself, so whoever compares two of them treats it
    // as changed each time; no entity is compared with another.
    EXPECT_FALSE(exporter_->LbServiceStatusGenericRuntimeDiff(one, one));
}

TEST_F(DlbExporterTest, PoolAndVirtualServerPullsAndPollsAnswerNothing) {
    SetServices({FullService()});
    Start();
    EXPECT_EQ(std::string(exporter_->GetName()), "AggSvc-Lb");
    std::vector<boost::shared_ptr<agg::LbPoolStatusMsg>> pools;
    exporter_->UpdateLbPoolStatus(Targets({Pool(1)}), pools);
    std::vector<boost::shared_ptr<agg::LbVirtualServerStatusMsg>> servers;
    exporter_->UpdateLbVirtualServerStatus(Targets({VirtualServer(1)}), servers);
    EXPECT_TRUE(pools.empty() && servers.empty());
    OrderedFactory factory;
    auto store = boost::shared_ptr<OrderedFactory>(&factory, [](OrderedFactory*) {});
    exporter_->UpdatePollStatistics(PollStatType::SUMMATION, store);
    // Spelling out the vector type picks the overload for TargetContext; the other tests here go
    // through the one for TargetContextNew.
    exporter_->UpdateOnDemandStatistics(
        std::vector<boost::shared_ptr<TargetContext>>{boost::make_shared<TargetContext>(Service(1), "Lb", "", "")},
        store);
    // Neither the poll nor the older form of on-demand query may write, although the service is
    // loaded and active, so the empty result doesn't come from missing data.
    EXPECT_TRUE(factory.writes.empty());
}

}  // namespace
