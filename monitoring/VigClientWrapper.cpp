/*
 * Ties the lifetime of one process-monitor client to this object: construction creates the client
 * and names the process to it, destruction stops it before letting it go. Metric records pass
 * straight through to the client, and a failed send turns into a request to the status source, if
 * one was set. The mutex covers the enabled flag alone, so the two pointers must be settled before
 * other threads call in.
 */
#include "monitoring/VigClientWrapper.h"

#include <boost/make_shared.hpp>

#include "base/Logger.h"
#include "core/NodeType.h"
#include "monitoring/StatusSource.h"
#include "platform/vig/VigPmClient.h"

namespace pyr::AggSvc {

namespace {
const char* const kClientName = "aggsvc-framework";
}

#define VIG_LOG(level) PYR_LOG(level).subcomp("agg-service")

VigClientWrapper::VigClientWrapper() : enabled_(false) { Init(); }

VigClientWrapper::~VigClientWrapper() {
    // Stopping comes first because Stop still needs client_; after an earlier explicit Stop the
    // client is stopped a second time here.
    Stop();
    statusSource_.reset();
    client_.reset();
}

void VigClientWrapper::Init() {
    client_ = boost::make_shared<pyr::vig::VigPmClient>(kClientName);
    client_->SetProcessName(GetDaemonName());
}

void VigClientWrapper::SetStatusSource(const boost::shared_ptr<pyr::StatusSource::StatusSource>& statusSource) {
    statusSource_ = statusSource;
}

bool VigClientWrapper::IsEnabled() {
    boost::mutex::scoped_lock lock(mutex_);
    return enabled_;
}

void VigClientWrapper::SetEnabledForTest(bool enabled) {
    boost::mutex::scoped_lock lock(mutex_);
    enabled_ = enabled;
}

int VigClientWrapper::SendMetric(const std::string& key, boost::shared_ptr<MetricsAgentMessage> metrics) {
    std::string fullKey = "tsdb." + key;
    VIG_LOG(5).put("Sending message to vigClient key[%s], Value[%s]", fullKey.c_str(),
                   metrics ? metrics->DebugString().c_str() : "");
    // Nonzero means the send failed; the caller isn't told, since the result stays 1 either way.
    if (client_->SendMetric(fullKey, metrics) != 0) {
        VIG_LOG(3).put("VIG send metric failed, fullSync needed");
        if (statusSource_) {
            statusSource_->RequestFullSync();
        }
    }
    return 1;
}

void VigClientWrapper::StopProcessHeartbeat() {
    VIG_LOG(4).put("StopProcessHeartbeat");
    if (client_) {
        client_->StopProcessHeartbeat();
    } else {
        VIG_LOG(4).put("VigPmClient is null");
    }
}

void VigClientWrapper::Stop() {
    VIG_LOG(4).put("VigPmClient STOP, %s", kClientName);
    if (client_) {
        client_->Stop();
        StopProcessHeartbeat();
    } else {
        VIG_LOG(4).put("VigPmClient is null");
    }
}

}  // namespace pyr::AggSvc
