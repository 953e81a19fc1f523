// A request of the management plane as the client's receive thread hands it on: the first byte picks the type
// id, the rest is the payload. Every input meets a fresh client (the summation handler keeps state) whose
// vertical answers every kind of request; replies go to a sender that drops them.

#include <boost/make_shared.hpp>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "aggsvc/AggServiceClient.h"
#include "aggsvc/VerticalAdapter.h"
#include "proto/common.pb.h"
#include "tests/support/DroppingSender.h"

namespace {

// The first input byte modulo six picks the entry, so byte 7 picks index 1, the summation request.
// Reordering or adding ids changes what a saved input exercises.
const char* const kTypeIds[] = {
    "com.quorin.pyr.management.agg.messaging.ClientDataRequestMsg",
    "com.quorin.pyr.management.agg.messaging.PullSummationStatsRequestMsg",
    "com.quorin.pyr.management.agg.messaging.PullOverwriteStatsRequestMsg",
    "com.quorin.pyr.management.agg.messaging.OnDemandStatsRequestMsg",
    "quorin.pyr.agg_service.messaging.GenericRuntimeStatusRequestMsg",
    "com.quorin.pyr.management.aggservice.l3.RouteTableMsg",
};

// Registers a handler for statistics, on-demand, pull and generic status requests. The answers are
// small and mostly fixed, so what varies between runs comes from the request itself.
class FuzzVertical : public Vertical {
public:
    FuzzVertical() : Vertical("AggSvc-Routing", true) {}
    const char* GetName() override { return name.c_str(); }
    void Register(const boost::shared_ptr<AggServiceClient>& client) override {
        client->RegisterStatsHandler([](PollStatType, AggServiceClient::StorePtr store) {
            // The store may return no target, in which case the handler adds nothing.
            if (auto target = store->GetTargetStatsStore("t", "Port", "", "")) {
                target->AddStat("rx", 1, false);
            }
        });
        client->RegisterOnDemandStatsHandler(
            [](const AggServiceClient::TargetContextList& targets, AggServiceClient::StorePtr store) {
                // The ids and types come from the request, so input text reaches the store's
                // lookup as it was parsed.
                for (const auto& t : targets) {
                    if (auto target = store->GetTargetStatsStore(t->targetId, t->metaData.targetType,
                                                                 t->metaData.parentId, t->metaData.parentType)) {
                        target->AddStat("n", 1, false);
                    }
                }
            },
            [](const AggServiceClient::TargetContextNewList& targets, AggServiceClient::StorePtr store) {
                for (const auto& t : targets) {
                    if (auto target =
                            store->GetTargetStatsStore(t->metaData.statType, t->targetId, t->metaData.parentId)) {
                        // The negative middle value sends a signed number through the list form of
                        // a statistic.
                        target->AddStats({1, -1, 2}, false);
                    }
                }
            });
        client->RegisterPullHandler<quorin::pyr::UuidMsg>(
            [](const AggServiceClient::PullTargetList& targets,
               std::vector<boost::shared_ptr<quorin::pyr::UuidMsg>>& out) {
                for (size_t i = 0; i < targets.size(); ++i) {
                    // Even positions get an empty message and odd ones null, so three targets give
                    // message, null, message. The output keeps one element per target, and replies
                    // are also built around missing data.
                    out.push_back(i % 2 ? nullptr : boost::make_shared<quorin::pyr::UuidMsg>());
                }
            });
        // The status is an empty message, and the comparison answers true for any pair.
        client->RegisterGenericStatusHandler<quorin::pyr::UuidMsg>(
            [] {
                return boost::optional<AggServiceClient::StatusPtr>(
                    boost::make_shared<quorin::pyr::agg_service::status::GenericRuntimeStatusUpdateMsg>());
            },
            [](const AggServiceClient::StatusPtr&, const AggServiceClient::StatusPtr&) { return true; });
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        // Without a first byte there is no type to pick. Past this point size is at least 1, so
        // data + 1 and size - 1 are valid, and a one-byte input gives an empty payload.
        return 0;
    }
    // The result codes a request may end with; any other value from either call aborts the run.
    static const std::set<int> kResults = {0, -1, -1001, -1002, -1003, -1004, -1008, -3003, -3004};
    auto vertical = boost::make_shared<FuzzVertical>();
    auto client = boost::make_shared<pyr::test::DroppingClient>(vertical, nullptr);
    // Handlers are in place before the set-up and the first message, so each request kind finds
    // its answer.
    vertical->Register(client);
    if (client->SetupAggServiceClient(nullptr, nullptr) != 0) {
        std::abort();
    }
    // One metadata object serves both calls, so the type, correlation and reply strings are the
    // same each time.
    MsgMetadata meta(kTypeIds[data[0] % (sizeof kTypeIds / sizeof kTypeIds[0])], "corr", "reply");
    const char* payload = reinterpret_cast<const char*>(data + 1);
    int rc = client->ProcessReceivedMessage(payload, static_cast<int>(size - 1), &meta);
    // A second request with the same bytes: the summation handler's answer then depends on the first.
    int again = client->ProcessReceivedMessage(payload, static_cast<int>(size - 1), &meta);
    client->Stop();
    // Either result can fail the run, so the second request is held to the same codes as the
    // first.
    if (kResults.count(rc) == 0 || kResults.count(again) == 0) {
        std::abort();
    }
    return 0;
}
