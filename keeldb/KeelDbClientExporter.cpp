#include "keeldb/KeelDbClientExporter.h"

#include <atomic>

#include "keeldb/KeelDbLog.h"

namespace pyr::keeldb {
namespace {

std::atomic<HostMgmtAddressFunction> g_hostMgmtAddress{nullptr};

std::string HostMgmtAddress() {
    HostMgmtAddressFunction function = g_hostMgmtAddress.load();
    if (function == nullptr) {
        KLB_LOG(2).put("KeelDbClientExporter: no source of the host management address");
        return std::string();
    }
    return function();
}

}  // namespace

void SetHostMgmtAddressFunction(HostMgmtAddressFunction function) { g_hostMgmtAddress.store(function); }

KeelDbClientExporter::KeelDbClientExporter(bool, bool useLoopback) : ioContext_(new boost::asio::io_context()) {
    pyr::AsioPyrProvider::Options options;
    provider_.reset(new pyr::AsioPyrProvider(options, ""));
    std::string const endpoint =
        useLoopback ? std::string("tcp://127.0.0.1:2480") : "tcp://" + HostMgmtAddress() + ":2480";
    client_.reset(
        new KeelDbClient("stats-exporter", pyr::net::Endpoint(endpoint), *provider_, nullptr, true, true, false));
}

void KeelDbClientExporter::RunIoThread() { provider_->Run(1); }

}  // namespace pyr::keeldb
