/*
 * Builds the client named stats-exporter on a provider of its own and lends that provider's event
 * loop to the thread that calls RunIoThread.
 */
#include "keeldb/KeelDbClientExporter.h"

#include "platform/host/SNUtil.h"

namespace pyr::keeldb {

KeelDbClientExporter::KeelDbClientExporter(bool, bool useLoopback) : ioContext_(new boost::asio::io_context()) {
    pyr::AsioPyrProvider::Options options;
    provider_.reset(new pyr::AsioPyrProvider(options, ""));
    std::string const endpoint =
        useLoopback ? std::string("tcp://127.0.0.1:2480") : "tcp://" + SNUtil::GetSNHostMgmtIPOnSN() + ":2480";
    // The client takes the provider by reference, so the provider has to exist first.
    client_.reset(
        new KeelDbClient("stats-exporter", pyr::net::Endpoint(endpoint), *provider_, nullptr, true, true, false));
}

void KeelDbClientExporter::RunIoThread() { provider_->Run(1); }

}  // namespace pyr::keeldb
