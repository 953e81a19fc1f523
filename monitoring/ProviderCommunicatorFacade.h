#pragma once

#include "proto/monitoring.pb.h"

namespace pyr::StatusSource {

// Where the status source's messages to the monitoring provider go.
class ProviderCommunicatorFacade {
public:
    virtual ~ProviderCommunicatorFacade() = default;
    // True when the message was written on the provider's stream.
    virtual bool SendStatusSourceMsg(const quorin::pyr::monitoring::MonitoringStatusSourceMsg& message) = 0;
};

}  // namespace pyr::StatusSource
