// A batch of profile-manager updates as both flow-analytics profiles receive it. The bytes are cut into updates:
// an entity-type byte, the counts of old and new profiles (one byte each), then the entity id and each profile as
// a 16-bit little-endian length and that many bytes (the entity id a serialised UuidMsg, each profile a
// serialised ProfileMsg). Whatever arrives, the applied flags agree with the tables behind them and collection
// stays off while no profile applies.

#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <string>

#include "flowanalytics/CDFWCommonAgentProfile.h"
#include "flowanalytics/CDFWFlowAggregator.h"
#include "flowanalytics/CDFWLumoConfigProfile.h"
#include "flowanalytics/CDFWLumoManager.h"
#include "fuzz/support/Check.h"

namespace {

struct Reader {
    const uint8_t* data;
    size_t size;
    bool Byte(uint8_t& out) {
        if (size < 1) return false;
        out = *data++;
        --size;
        return true;
    }
    bool Bytes(std::string& out) {
        if (size < 2) return false;
        uint16_t length;
        std::memcpy(&length, data, 2);
        data += 2;
        size -= 2;
        if (length > size) return false;
        out.assign(reinterpret_cast<const char*>(data), length);
        data += length;
        size -= length;
        return true;
    }
};

// Limits are sized into the Bloom filters; the fuzzer keeps them to what a host could hold.
void Bound(quorin::pyr::keeldb::ProfileMsg& profile) {
    auto* config = profile.mutable_lumo_host_config();
    if (config->max_aggregated_flows() > 100000) config->set_max_aggregated_flows(100000);
    if (config->max_aggregated_flows_host_type2() > 100000) config->set_max_aggregated_flows_host_type2(100000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    std::list<pyr::kpr::ProfileUpdate> updates;
    uint8_t type, olds, news;
    while (updates.size() < 16 && in.Byte(type) && in.Byte(olds) && in.Byte(news)) {
        pyr::kpr::ProfileUpdate update;
        update.entity_type = type;
        if (!in.Bytes(update.entity_id)) break;
        std::string bytes;
        for (int i = 0; i < olds + news && in.Bytes(bytes); ++i) {
            quorin::pyr::keeldb::ProfileMsg profile;
            profile.ParseFromString(bytes);
            Bound(profile);
            (i < olds ? update.old_profile : update.new_profile).push_back(profile);
        }
        updates.push_back(std::move(update));
    }
    pyr::lumo::CDFWLumoManager* manager = pyr::lumo::CDFWLumoManager::GetInstance();
    auto aggregator = std::make_shared<pyr::lumo::CDFWFlowAggregator>();
    auto lumo = std::make_shared<pyr::lumo::CDFWLumoConfigProfile>();
    manager->SetAggregator(aggregator);
    manager->SetLumoProfile(lumo);
    pyr::lumo::CDFWCommonAgentProfile common;
    lumo->MonitorCallback(updates, size % 2 == 0);
    common.MonitorCallback(updates, size % 2 == 1);
    PYR_FUZZ_CHECK(lumo->appliedToLSPConfigured == !lumo->GetAppliedLspUuids().empty());
    // With no profile left the callback switches collection off.
    if (!lumo->appliedToTNConfigured && !lumo->appliedToLSPConfigured) {
        PYR_FUZZ_CHECK(!aggregator->IsEnabled());
    }
    PYR_FUZZ_CHECK(lumo->fullSync == (size % 2 == 0) && common.fullSync == (size % 2 == 1));
    manager->ResetForTest();
    return 0;
}
