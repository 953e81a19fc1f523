// The router module's route records and neighbour text as the layer-3 vertical reads them. The first byte picks
// what the rest is: 0 IPv4 route records, 1 IPv6 route records, else the IPv4 neighbour text (the IPv6 text
// being empty). Every entry must stay within what the records can hold.
#include <boost/make_shared.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/support/Check.h"
#include "verticals/logical/L3Exporter.h"

namespace {

// Answers the library's reads from the fuzzer's bytes instead of the module.
class FuzzedModule : public L3Exporter {
public:
    FuzzedModule(const uint8_t* data, size_t size) : L3Exporter(nullptr, nullptr), data_(data), size_(size) {}

    bool GetIPv4Routes(const std::string&, LrtRecordList** routes) override {
        auto* list = static_cast<LrtRecordList*>(std::calloc(1, sizeof(LrtRecordList)));
        list->count = static_cast<int32_t>(size_ / LRTQRK_ROUTE_SIZE);
        list->records = Copy();
        *routes = list;
        return true;
    }
    void ReleaseRoutes(LrtRecordList* routes) override {
        std::free(routes->records);
        std::free(routes);
    }
    bool GetIPv6Routes(const std::string&, uint8_t** routes, int32_t* count) override {
        *routes = Copy();
        *count = static_cast<int32_t>(size_ / LRTQRK_ROUTE6_SIZE);
        return true;
    }
    bool GetArps(const std::string&, const std::string&, char* buffer) override {
        std::memcpy(buffer, data_, size_ < LRTQRK_ARP_BUFFER_SIZE ? size_ : LRTQRK_ARP_BUFFER_SIZE);
        return true;
    }
    bool GetArpsv6(const std::string&, const std::string&, char*) override { return true; }

private:
    // Exactly the bytes given, so that a read past them is caught.
    uint8_t* Copy() const {
        auto* copy = static_cast<uint8_t*>(std::malloc(size_ == 0 ? 1 : size_));
        std::memcpy(copy, data_, size_);
        return copy;
    }
    const uint8_t* data_;
    size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    uint8_t mode = data[0];
    FuzzedModule module(data + 1, size - 1);
    if (mode == 0 || mode == 1) {
        // Only one family answers: the other reads no records.
        FuzzedModule v4(mode == 0 ? data + 1 : data, mode == 0 ? size - 1 : 0);
        FuzzedModule v6(mode == 1 ? data + 1 : data, mode == 1 ? size - 1 : 0);
        auto table = boost::make_shared<quorin::pyr::agg_service::l3::RouteTableMsg>();
        v4.GetIpv4RouteInfo("router", "", table);
        v6.GetIpv6RouteInfo("router", "", table);
        size_t records = (size - 1) / (mode == 0 ? LRTQRK_ROUTE_SIZE : LRTQRK_ROUTE6_SIZE);
        PYR_FUZZ_CHECK(static_cast<size_t>(table->routes_size()) <= records * LRTQRK_MAX_NEXT_HOPS);
        for (const auto& route : table->routes()) {
            PYR_FUZZ_CHECK(route.network().find('/') != std::string::npos);
        }
    } else {
        auto table = boost::make_shared<quorin::pyr::agg_service::l3::LogicalRouterPortArpTableMsg>();
        module.PopulateArpMsgs("router", "port", table);
        for (const auto& arp : table->arps()) {
            PYR_FUZZ_CHECK(!arp.ip_address().empty() && !arp.mac_address().empty());
            PYR_FUZZ_CHECK(arp.ip_address().size() < size && arp.mac_address().size() < size);
        }
    }
    return 0;
}
