// A record as the message agent delivers it to a vertical's messaging client: the first byte picks the record
// type, the second whether the client is acknowledged and whether the record carries its cookie, the next two
// (little-endian) how many of the remaining bytes are the delivered header; the rest is the payload. The record is
// copied as the record callback copies it, and the copy processed as the receive thread processes it, by a fresh
// client whose vertical answers pulls.

#include <boost/make_shared.hpp>
#include <cstdint>
#include <cstring>

#include "aggsvc/AggSvcQenClient.h"
#include "aggsvc/IStatsStoreFactory.h"
#include "fuzz/support/Check.h"
#include "platform/rmq/rmqClient.h"
#include "platform/rpc/AsioPyrProvider.h"
#include "qen/BsonHeader.h"
#include "qen/QenClient.h"
#include "tests/support/DroppingSender.h"

namespace {

const uint32_t kTypes[] = {2, 3, 5, 8, 9, 10, 11, 12, 13, 4, 0};
constexpr int32_t kCookie = 7;

class FuzzVertical : public Vertical {
public:
    FuzzVertical() : Vertical("AggSvc-L2-Switching", true) {}
    const char* GetName() override { return name.c_str(); }
    void Register(const boost::shared_ptr<AggServiceClient>& client) override {
        client->RegisterStatsHandler([](PollStatType, AggServiceClient::StorePtr store) {
            if (auto target = store->GetTargetStatsStore("port-1", "Port", "", "")) {
                target->AddStat("polls", 1, false);
            }
        });
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    static pyr::AsioPyrProvider* provider = new pyr::AsioPyrProvider();
    const uint32_t type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
    const bool acknowledged = (data[1] & 1) != 0;
    // A close with the client's cookie pauses a second before it reconnects: only foreign closes here.
    const bool ownCookie = (data[1] & 2) != 0 && type != 5;
    size_t headerLength = static_cast<size_t>(data[2]) | (static_cast<size_t>(data[3]) << 8);
    const uint8_t* rest = data + 4;
    size_t restLength = size - 4;
    if (headerLength > restLength) headerLength = restLength;

    auto core = boost::make_shared<pyr::QenClient>(*provider, pyr::QenClient::RxCallback(), "AggSvc-L2-Switching",
                                                   "pyr", 1, 9002, pyr::QenClient::ErrorCallback());
    core->SetCookie(kCookie);
    core->SetRegistrationAck(acknowledged);
    auto qen = boost::make_shared<AggSvcQenClient>("AggSvc-L2-Switching", core);
    auto vertical = boost::make_shared<FuzzVertical>();
    auto client = boost::make_shared<pyr::test::DroppingClient>(vertical, nullptr);
    vertical->Register(client);
    PYR_FUZZ_CHECK(client->SetupAggServiceClient(nullptr, nullptr) == 0);
    qen->SetAggServiceClient(client);

    rmqClientMessage record;
    std::memset(&record, 0, sizeof record);
    record.type = type;
    char app[] = "AggSvc-L2-Switching";
    record.app_type = app;
    record.cookie = ownCookie ? kCookie : kCookie + 1;
    record.mp_major_version = data[1] >> 4;
    if (headerLength > 0) {
        record.header_bytes = rest;
        record.header_bytes_len = static_cast<uint32_t>(headerLength);
    }
    record.payload = const_cast<uint8_t*>(rest + headerLength);
    record.payload_len = restLength - headerLength;

    AggSvcQenClient::RecordPtr copy = AggSvcQenClient::CopyRecord(record);
    PYR_FUZZ_CHECK(copy);
    // A header is copied exactly when the delivered bytes hold a valid document.
    const bool valid = headerLength > 0 && pyr::ValidatedBsonLength(rest, headerLength) != 0;
    PYR_FUZZ_CHECK((copy->header != nullptr) == valid);
    PYR_FUZZ_CHECK(copy->payload_len == record.payload_len);
    PYR_FUZZ_CHECK(record.payload_len == 0 || std::memcmp(copy->payload, record.payload, record.payload_len) == 0);
    if (valid) {
        std::string typeId;
        AggSvcQenClient::ExtractAmqpHeaders(copy.get(), &typeId, nullptr, nullptr);
        const char* delivered = pyr::FindBsonString(rest, headerLength, "__TypeId__");
        PYR_FUZZ_CHECK(delivered != nullptr || typeId.empty());
    }
    const bool processed = qen->ProcessRxCallbackMsg(copy);
    // A data record of an unacknowledged client never reaches the vertical.
    const bool isData = type == 3 || type == 8 || type == 9 || type == 11 || type == 13;
    PYR_FUZZ_CHECK(!(isData && !acknowledged && processed));
    // Refused types never count as processed.
    PYR_FUZZ_CHECK(!(type == 10 || type == 12 || type == 4 || type == 0) || !processed);
    client->Stop();
    return 0;
}
