// A message of the monitoring provider as it arrives on the status source's stream, handled by a fresh status
// source on its own event loop: whatever the provider sends, every vertical keeps a poll interval above zero,
// the poller runs only when told to start, and nothing escapes the handler.

#include <boost/make_shared.hpp>
#include <cstdint>
#include <cstdlib>
#include <future>

#include "fuzz/support/HostRoot.h"
#include "monitoring/StatusSourceImpl.h"

namespace {

using namespace pyr::StatusSource;

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An empty host root: no node-type file, so no configuration monitor reads the machine's own files.
    pyr::fuzz::HostRoot();
    quorin::pyr::monitoring::MonitoringStatusProviderMsg message;
    if (!message.ParseFromArray(data, static_cast<int>(size))) return 0;
    auto source = boost::make_shared<StatusSourceImpl>();
    source->RegisterStatusCallback(
        "FabricStats", "quorin.pyr.agg_service.SoftwareStatusMsg",
        [](bool) -> OptionalStatus { return boost::make_shared<GenericRuntimeStatusUpdateMsg>(); },
        [](const StatusPtr&, const StatusPtr&) { return true; });
    std::promise<void> done;
    source->provider().dispatcher().Post([&] {
        source->communicator().HandleProviderMessage(message);
        bool started = message.msg_type() == quorin::pyr::monitoring::PROVIDER_START_PERIODIC_POLL;
        Check(source->poller().IsRunning() == started);
        for (const auto& entry : kDefaultPollIntervals) Check(source->poller().GetPollInterval(entry.first) > 0);
        done.set_value();
    });
    done.get_future().wait();
    return 0;
}
