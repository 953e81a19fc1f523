/*
 * Answers requests for IP-reputation records over RPC, merging the flows of each malicious address
 * and VM into one record. The detached thread builds the service and its gateway connection, then
 * stays in the provider's run loop while IpReputationData answers calls through BuildResponse.
 * Allowed packets are sent as growth since the last report, which sentAllowed_ remembers per flow;
 * that map has no lock, so calls must not overlap. runningProvider and stopRequested, both under
 * runningMutex, let another thread end the loop.
 */
#include "dfw/IpReputationDataService.h"

#include <boost/property_tree/ptree.hpp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "core/UuidMsg.h"
#include "dfw/CTarnIpReputationTable.h"
#include "dfw/DfwLog.h"
#include "platform/rpc/AsioPyrProvider.h"
#include "platform/rpc/ConnectionManager.h"
#include "platform/rpc/Server.h"

namespace pyr::dfw {
namespace {

using quorin::pyr::firewall::IpReputationDataRecordMsg;
using quorin::pyr::firewall::IpReputationDataResponseMsg;

constexpr const char* kEndpointId = "ip-reputation";

// The provider of the running server, for the test stop; cleared by its thread before it tears down.
std::mutex runningMutex;
pyr::AsioPyrProvider* runningProvider = nullptr;
bool stopRequested = false;

}  // namespace

std::string DottedAddress(uint32_t address) {
    unsigned char bytes[4];
    std::memcpy(bytes, &address, 4);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

IpReputationDataResponseMsg IpReputationDataService::BuildResponse(uint32_t max) {
    IpReputationMap copy;
    CTarnIpReputationTable* table = CTarnIpReputationTable::GetInstance();
    table->GetRecords(copy, max);
    DFW_LOG(dfw_log::kVerbose)
        .put("IpReputationDataService: got records from DP: size: %u", static_cast<unsigned>(copy.size()));
    IpReputationDataResponseMsg response;
    // The loop below reads the copy, so purging the table here cannot disturb it. Standing above
    // the early return, the purge also runs when there is nothing to send.
    table->Purge();
    // With 130 entries in the copy and a max of 100, this reports 30. Flows of entries left out
    // keep their old sentAllowed_ value, as the loop stops before reaching them.
    if (copy.size() > max) response.set_records_left_out(static_cast<uint32_t>(copy.size() - max));
    if (copy.empty() || max == 0) return response;
    uint32_t added = 0;
    for (const auto& entry : copy) {
        if (added == max) break;
        IpReputationDataRecordMsg* record = response.add_records();
        ++added;
        const IpReputationKey& key = entry.first;
        DFW_LOG(dfw_log::kVerbose)
            .put("IpReputation: fetching record IP %lu VM %s", static_cast<unsigned long>(key.address), key.vm.c_str());
        uint64_t firstSeen = 0;
        uint32_t threatMask = 0;
        uint32_t allowedSum = 0;
        uint32_t blockedSum = 0;
        for (const auto& flow : entry.second) {
            const IpReputationFlowEntry& data = flow.second;
            auto sent = sentAllowed_.find(flow.first);
            uint64_t stored = sent == sentAllowed_.end() ? 0 : sent->second;
            DFW_LOG(dfw_log::kVerbose)
                .put("IpReputation: record for flow %lu: ip %lu allowed cnt %lu blocked %lu sent allowed cnt %lu",
                     static_cast<unsigned long>(flow.first), static_cast<unsigned long>(key.address),
                     static_cast<unsigned long>(data.allowedPackets), static_cast<unsigned long>(data.blockedPackets),
                     static_cast<unsigned long>(stored));
            if (data.firstSeen > firstSeen) firstSeen = data.firstSeen;
            // Example: with 100 already reported and 140 now, 40 is sent and 140 remembered. If
            // the count then restarts and stands at 15, stored becomes 0 and 15 is sent; without
            // this reset the unsigned subtraction would wrap.
            if (data.allowedPackets < stored) stored = 0;  // the flow's count started again
            allowedSum += static_cast<uint32_t>(data.allowedPackets - stored);
            blockedSum += static_cast<uint32_t>(data.blockedPackets);
            sentAllowed_[flow.first] = data.allowedPackets;
            threatMask = data.threatMask;
        }
        pyr::UuidStringToUuidMsgStrict(key.vm, *record->mutable_vm_id());
        std::string dotted = DottedAddress(key.address);
        DFW_LOG(dfw_log::kVerbose)
            .put("IpReputationData: sending malicious ip %s vm %s allowed count %u blocked count %u", dotted.c_str(),
                 key.vm.c_str(), allowedSum, blockedSum);
        record->set_malicious_ip(dotted);
        record->set_first_seen_time(firstSeen);
        record->set_threat_mask(threatMask);
        record->set_allowed_packets(allowedSum);
        record->set_blocked_packets(blockedSum);
    }
    return response;
}

void IpReputationDataService::IpReputationData(const pyr::rpc::ServerContext&,
                                               const quorin::pyr::firewall::IpReputationDataRequestMsg& request,
                                               pyr::rpc::CallHandlePtr<IpReputationDataResponseMsg> call) {
    DFW_LOG(dfw_log::kVerbose).put("IpReputationDataService called by MP");
    IpReputationDataResponseMsg response = BuildResponse(request.max_records());
    if (!call) {
        DFW_LOG(dfw_log::kVerbose).put("IpReputationData: NULL handle. No data writen.");
        return;
    }
    call->writer()->Last(response);
    DFW_LOG(dfw_log::kVerbose).put("IpReputationData: Exiting call handle");
}

int RunIpReputationDataServer(int64_t runTimeMs, const std::string& gateway) {
    auto provider = std::make_unique<pyr::AsioPyrProvider>(boost::property_tree::ptree(), std::string());
    auto service = std::make_unique<IpReputationDataService>();
    auto builder = std::make_unique<pyr::rpc::ServerBuilder>(provider->rpc());
    pyr::rpc::RpcServiceOptions options;
    options.flags = 1;
    builder->AddLocalEndpointId(kEndpointId).RegisterService(service.get(), options);
    std::unique_ptr<pyr::rpc::Server> server = builder->BuildStarted();

    pyr::rpc::ReconnectPolicy reconnect(pyr::rpc::ReconnectPolicy::RECONNECT, pyr::RetryPolicy());
    pyr::rpc::RpcConnectionOptions connectionOptions(pyr::rpc::RpcConnectionOptions::Gateway(true, true));
    boost::shared_ptr<pyr::rpc::ConnectionKeeper> keeper =
        pyr::rpc::ConnectionKeeperBuilder(provider->rpc(), pyr::net::Endpoint(gateway))
            .setRpcConnectionOptions(connectionOptions)
            .setRetryPolicy(pyr::RetryPolicy(5000))
            .setReconnectPolicy(reconnect)
            .build();
    keeper->Connect();

    {
        std::lock_guard<std::mutex> lock(runningMutex);
        runningProvider = provider.get();
        // A stop that came before the provider was published could just set the flag, so it is
        // carried out here. Publishing and checking under one lock leaves no gap in which a stop
        // request could be missed.
        if (stopRequested) provider->io().stop();
    }
    if (runTimeMs == 0) {
        provider->Run(1);
    } else {
        provider->RunFor(runTimeMs, 1);
    }
    {
        std::lock_guard<std::mutex> lock(runningMutex);
        // Cleared under the lock before the teardown, so that a later stop call cannot reach a
        // destroyed provider. Resetting the flag keeps this run's stop from ending the next one.
        runningProvider = nullptr;
        stopRequested = false;
    }
    // The teardown runs from the users to what they use: the server was given a raw pointer to the
    // service, so it goes first, and the provider, whose rpc() the keeper and the builder were
    // made with, goes last.
    keeper->Teardown();
    keeper.reset();
    server.reset();
    builder.reset();
    service.reset();
    provider.reset();
    return 0;
}

void StopIpReputationDataServerForTest() {
    std::lock_guard<std::mutex> lock(runningMutex);
    if (runningProvider != nullptr) {
        runningProvider->io().stop();
    } else {
        stopRequested = true;
    }
}

void StartIpReputationDataServer() {
    // Nothing joins this thread, and a run time of 0 sets no time limit. Start it once:
    // runningProvider has room for one server, and a second would overwrite the first.
    std::thread([] {
        DFW_LOG(dfw_log::kInfo).put("[Core][%s] Starting IpReputationData server", "IpReputationDataThread");
        RunIpReputationDataServer(0);
    }).detach();
}

}  // namespace pyr::dfw
