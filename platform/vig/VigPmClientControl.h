#pragma once

// What tests see of the simulated health agent: every call made of any VigPmClient, in order, and the results
// SendMetric is to return.

#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

#include "proto/metrics_agent.pb.h"

namespace pyr::vig {

struct VigPmCall {
    std::string clientName;
    // "VigPmClient", "SetProcessName", "Start", "SendMetric", "Stop", "StopProcessHeartbeat", "~VigPmClient"
    std::string operation;
    // The client name of "VigPmClient", the process name of "SetProcessName", the key of "SendMetric".
    std::string argument;
    // The record handed to SendMetric, as the client received it.
    boost::shared_ptr<MetricsAgentMessage> metrics;
    // What SendMetric returned.
    int result = 0;
};

std::vector<VigPmCall> RecordedVigCalls();
std::vector<VigPmCall> RecordedVigCalls(const std::string& operation);
void ClearRecordedVigCalls();

// The next SendMetric calls return these results in order; once they are used up, the default one applies.
void ScriptSendMetricResults(const std::vector<int>& results);
void SetDefaultSendMetricResult(int result);
// Clears the calls, the scripted results and the default result (0).
void ResetVigStandIn();

}  // namespace pyr::vig
