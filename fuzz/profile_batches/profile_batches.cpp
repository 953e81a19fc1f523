// A batch of the profile manager as the thresholds client receives it: the input holds the full-sync flag, then
// updates, each an entity type and a profile count, each profile a length and a serialised ProfileMsg. The
// session threshold never comes from a profile, and a batch contributing nothing leaves the thresholds.
#include <cstddef>
#include <cstdint>

#include "dfw/TarnThresholds.h"
#include "dfw/TarnThresholdsConfig.h"
#include "dfw/ThresholdMonitor.h"
#include "fuzz/support/Check.h"

namespace {

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), left_(size) {}
    bool Empty() const { return left_ == 0; }
    uint8_t Byte() {
        if (left_ == 0) return 0;
        --left_;
        return *data_++;
    }
    const uint8_t* Take(size_t& n) {
        if (n > left_) n = left_;
        const uint8_t* at = data_;
        data_ += n;
        left_ -= n;
        return at;
    }

private:
    const uint8_t* data_;
    size_t left_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    bool fullSync = in.Byte() & 1;
    pyr::kpr::ProfileUpdates updates;
    bool typeTwo = false;
    while (!in.Empty() && updates.size() < 16) {
        pyr::kpr::ProfileUpdate update;
        update.entity_type = static_cast<int8_t>(in.Byte());
        typeTwo = typeTwo || update.entity_type == 2;
        uint8_t profiles = in.Byte() % 8;
        for (uint8_t i = 0; i < profiles && !in.Empty(); ++i) {
            size_t length = in.Byte();
            const uint8_t* bytes = in.Take(length);
            quorin::pyr::keeldb::ProfileMsg profile;
            if (profile.ParseFromArray(bytes, static_cast<int>(length))) update.new_profile.push_back(profile);
        }
        updates.push_back(std::move(update));
    }

    auto instance = pyr::dfw::ThresholdManager::MakeInstance();
    pyr::dfw::TarnThresholds before{41, 42, 43};
    instance->source->SetThresholds(before);
    instance->config->MonitorCallback(updates, fullSync);
    pyr::dfw::TarnThresholds after;
    instance->source->GetThresholds(after);
    PYR_FUZZ_CHECK(after.session == 43 || after.session == 80);
    if (!typeTwo) PYR_FUZZ_CHECK(after.cpu == 41 && after.mem == 42 && after.session == 43);
    PYR_FUZZ_CHECK(instance->config->FullSyncDone() == fullSync);
    return 0;
}
