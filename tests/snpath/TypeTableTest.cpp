/*
 * Checks how a message type name selects the sub-message of a unified protobuf envelope. The tests
 * pass names and an envelope to GetRequestMsg, then judge the outcome by protobuf reflection, by
 * pointer identity or by the logged warning. They cover the full list of accepted names, near
 * misses, several names for one class, and the creation of envelopes by the two service classes.
 * Both services are built with a null client, so only the mapping is exercised and nothing is
 * sent.
 */
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <set>

#include "SNPathFixture.h"
#include "qen/AggSvcTypeTable.h"
#include "qen/QenClientAggService.h"
#include "qen/QenClientMpAggService.h"

namespace pyr::test {
namespace {

using quorin::pyr::agg_service::messaging::AggSvcHostUnifiedMsg;
using quorin::pyr::agg_service::messaging::AggSvcMpUnifiedMsg;

// Keeps the part after the last dot; without a dot, rfind gives npos, npos + 1 wraps to 0 and the
// whole name stays. The "IPSec" spelling is then folded, so
// "com.quorin.pyr.management.aggservice.IPSecVpnSessionStatisticsMsg" yields
// "IpsecVpnSessionStatisticsMsg", the descriptor's spelling.
std::string ClassOf(const std::string& typeName) {
    std::string name = typeName.substr(typeName.rfind('.') + 1);
    if (name.compare(0, 5, "IPSec") == 0) name = "Ipsec" + name.substr(5);
    return name;
}

class TypeTableTest : public SNPathFixture {
protected:
    void SetUp() override {
        SNPathFixture::SetUp();
        SetUpPersona(2);
        layer_ = boost::make_shared<QenClientAggService>(kApp, boost::shared_ptr<QenClient>());
    }
    // The result points into the envelope, which keeps ownership: don't delete it or use it after
    // the envelope is gone.
    google::protobuf::Message* Lookup(AggSvcMpUnifiedMsg& unified, const std::string& name) {
        return layer_->GetRequestMsg(&unified, name);
    }
    boost::shared_ptr<QenClientAggService> layer_;
};

// Every accepted name selects the sub-message of its own class, and the names cover the sub-messages that
// have a row: all fields before the type name except the three that only the reply path reads.
TEST_F(TypeTableTest, EveryNameSelectsTheSubMessageOfItsClass) {
    const auto& names = AggSvcTypeNames();
    ASSERT_EQ(names.size(), 225u);
    // A set drops repeats, so an equal size proves that no name is listed twice.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 225u);
    std::set<int> fields;
    for (const auto& name : names) {
        // A new envelope for each name, because sub-messages selected earlier would stay present
        // and break the count of one below.
        AggSvcMpUnifiedMsg unified;
        google::protobuf::Message* sub = Lookup(unified, name);
        ASSERT_NE(sub, nullptr) << name;
        EXPECT_EQ(sub->GetDescriptor()->name(), ClassOf(name)) << name;
        std::vector<const google::protobuf::FieldDescriptor*> set;
        unified.GetReflection()->ListFields(unified, &set);
        // ListFields reports only fields that are present, so one entry means the lookup marked a
        // single sub-message and left the type and app names unset.
        ASSERT_EQ(set.size(), 1u) << name;
        fields.insert(set[0]->number());
        // The newer family prefixes name the class's own package; the older ones do not.
        if (name.compare(0, 4, "com.") != 0 && name.find("management") == std::string::npos) {
            EXPECT_EQ(sub->GetDescriptor()->full_name(), name) << name;
        }
    }
    // With 4, 5 and 105 absent and 115 the highest, 115 - 3 = 112 distinct numbers means every
    // other field from 1 to 115 is reached by some name.
    EXPECT_EQ(fields.size(), 112u);
    for (int unmapped : {4, 5, 105}) EXPECT_EQ(fields.count(unmapped), 0u);
    EXPECT_EQ(*fields.rbegin(), 115);
}

TEST_F(TypeTableTest, NearMissesAreRefusedWithTheWarning) {
    const char* refused[] = {
        "quorin.pyr.agg_service.messaging.OnDemandStatsResponseMsg",       // answers keep only their older name
        "quorin.pyr.agg_service.MetadataProxyStatusPerLsMsg",              // its newer name keeps the older path
        "com.quorin.pyr.management.aggservice.IPSecVpnSessionStatusMsg",   // no "IPSec" spelling for this one
        "com.quorin.pyr.management.aggservice.vpn.L2VpnSessionStatusMsg",  // older VPN names have no "vpn."
        "quorin.pyr.agg_service.l2.macTableMsg",                           // letter case
        "quorin.pyr.agg_service.l2.MacTableMsg ",                          // trailing blank
        "quorin.pyr.edge.PyrEdgeStatusReplyMsg",                           // read on the reply path only
        "",
    };
    for (const char* name : refused) {
        log_.Clear();
        AggSvcMpUnifiedMsg unified;
        EXPECT_EQ(Lookup(unified, name), nullptr) << name;
        // Even an empty sub-message adds tag and length bytes once present, so size 0 shows that a
        // refused name leaves the envelope untouched.
        EXPECT_EQ(unified.ByteSizeLong(), 0u) << name;
        EXPECT_TRUE(
            log_.Contains(std::string("[AggSvc-L2-Switching] QenClientAggService::GetRequestMsg Unknown message "
                                      "type (") +
                          name + ")"))
            << name;
    }
}

TEST_F(TypeTableTest, AcceptedFormsOfOneClassShareTheSubMessage) {
    struct Case {
        const char* a;
        const char* b;
    } cases[] = {
        {"com.quorin.pyr.management.aggservice.L2VpnServiceSummaryMsg",
         "quorin.pyr.agg_service.vpn.L2VpnServiceSummaryMsg"},
        {"com.quorin.pyr.management.aggservice.IPSecVpnSessionStatisticsMsg",
         "quorin.pyr.agg_service.vpn.IpsecVpnSessionStatisticsMsg"},
        {"quorin.pyr.management.aggservice.MetadataProxyStatusPerLsMsg",
         "com.quorin.pyr.management.aggservice.MetadataProxyStatusPerLsMsg"},
        {"com.quorin.pyr.management.agg_service.transport_node_status.TunnelsMsg", "quorin.pyr.agg_service.TunnelsMsg"},
    };
    for (const auto& c : cases) {
        AggSvcMpUnifiedMsg unified;
        google::protobuf::Message* first = Lookup(unified, c.a);
        // Stops on null here, since two failed lookups would compare equal below.
        ASSERT_NE(first, nullptr) << c.a;
        EXPECT_EQ(Lookup(unified, c.b), first) << c.b;
    }
    // The same class in two packages is two sub-messages.
    AggSvcMpUnifiedMsg unified;
    EXPECT_NE(Lookup(unified, "quorin.pyr.agg_service.simple.HostLogicalPortStatusMsg"),
              Lookup(unified, "quorin.pyr.agg_service.l2.HostLogicalPortStatusMsg"));
}

TEST_F(TypeTableTest, NewUnifiedMessagesCarryTypeAndAppAndTheHostSideAlwaysPullsSummation) {
    // The caller owns the returned envelope, hence the unique_ptr.
    std::unique_ptr<AggSvcMpUnifiedMsg> mp(layer_->GetMpUnifiedMsg("x.Y"));
    EXPECT_EQ(mp->type_name(), "x.Y");
    EXPECT_EQ(mp->app_name(), kApp);
    EXPECT_EQ(layer_->GetHostUnifiedMsg("x.Y"), nullptr);

    auto host = boost::make_shared<QenClientMpAggService>(kApp, boost::shared_ptr<QenClient>());
    std::unique_ptr<AggSvcHostUnifiedMsg> unified(host->GetHostUnifiedMsg(QenClientAppSpecific::kAppInitTypeName));
    EXPECT_EQ(unified->type_name(), "com.quorin.pyr.messaging.appinit.AppInitMsg");
    // The name passed is the app-init one, yet the sub-message returned is the summation pull: on
    // this side the name does not choose the field.
    google::protobuf::Message* sub = host->GetRequestMsg(unified.get(), QenClientAppSpecific::kAppInitTypeName);
    EXPECT_EQ(sub, unified->mutable_pull_summation_stats_request_msg());
    EXPECT_TRUE(unified->has_pull_summation_stats_request_msg());
    EXPECT_EQ(host->GetMpUnifiedMsg("x.Y"), nullptr);
}

}  // namespace
}  // namespace pyr::test
