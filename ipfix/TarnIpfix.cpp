/*
 * Forwards the firewall side's calls (vifs, flow records, export, database client) to the one
 * configuration manager behind a single facade object created on first use. The poll interval is
 * not held in the object but in the process-wide value of the clock module. Export stops
 * exceptions; the other calls let them through to the caller.
 */
#include "ipfix/TarnIpfix.h"

#include <exception>
#include <memory>

#include "aggsvc/AggSvcLog.h"
#include "ipfix/IpfixClock.h"
#include "ipfix/OpsNetstack.h"
#include "ipfix/TarnIpfixConfigManager.h"
#include "platform/tarnfw/TarnFWException.h"

namespace pyr::ipfix {
namespace {

// Allocated and never deleted, so that the lock stays usable while static objects are destroyed at
// exit.
Locks::Mutex* const singletonMutex = new Locks::Mutex();
CTarnIpfix* instance = nullptr;

constexpr uint8_t kDefaultPollInterval = 10;

}  // namespace

CTarnIpfix* CTarnIpfix::GetInstance() {
    Locks::ScopedLock lock(*singletonMutex);
    // The manager is fetched with the mutex held and the instance still null, so creating the
    // manager must not call back into this method.
    if (instance == nullptr) instance = new CTarnIpfix(*CTarnIpfixConfigManager::GetInstance());
    return instance;
}

void CTarnIpfix::RegisterWithFirewall() {
    // The facade is never destroyed; the registry's reference must not delete it.
    dfw::DfwPeers::SetIpfix(std::shared_ptr<dfw::IpfixPeer>(GetInstance(), [](dfw::IpfixPeer*) {}));
}

// Creating the facade sets the process-wide interval to ten seconds, replacing whatever was set
// before.
CTarnIpfix::CTarnIpfix(CTarnIpfixConfigManager& manager) : manager_(manager) { SetPollInterval(kDefaultPollInterval); }

void CTarnIpfix::UpdateFilters(const std::vector<std::string>& vifs) {
    // A copy, so that what the manager does to the list does not reach the caller's vector;
    // nothing is sorted in this method itself.
    std::vector<std::string> sorted(vifs);
    manager_.UpdateFilters(sorted);
}

void CTarnIpfix::AddRecords(const dfw::TarnFlowRecord* records, uint32_t count, const std::string& vif) {
    AddRecords(records, count, kUnboundedRecordBytes, vif);
}

void CTarnIpfix::AddRecords(const dfw::TarnFlowRecord* records, uint32_t count, size_t bytes, const std::string& vif) {
    manager_.AddRecords(records, count, bytes, vif);
}

void CTarnIpfix::Export() {
    // The firewall exception is caught first for its return code, which the general handlers could
    // not log.
    try {
        manager_.Export();
    } catch (const TarnFirewall::CTarnFWException& e) {
        AGG_LOG(aggsvc_log::kWarning).put("ipfix:TARN error %d: %s", e.retcode(), e.what());
    } catch (const std::exception& e) {
        AGG_LOG(aggsvc_log::kWarning).put("ipfix:caught std exception %s", e.what());
    } catch (...) {
        AGG_LOG(aggsvc_log::kWarning).put("ipfix:Caught unknown exception");
    }
}

// The interval lives in the process-wide value that the collectors' template pacing reads.
void CTarnIpfix::SetPollInterval(uint8_t seconds) { SetIpfixPollInterval(seconds); }

uint8_t CTarnIpfix::GetPollInterval() const { return IpfixPollInterval(); }

void CTarnIpfix::SetKeeldbClient(const boost::shared_ptr<pyr::keeldb::KeelDbClientExporter>& holder) {
    manager_.SetKeeldbClient(holder);
}

// Runs the endless poll loop on the calling thread and so does not return; it needs a thread of
// its own.
void CTarnIpfix::StackPollThread() { snicStackPollThreadCBHandler(&manager_.GetCollectorManager()); }

}  // namespace pyr::ipfix
