/*
 * Records the calls made on clients in one process-wide, mutex-guarded state and lets tests decide
 * what SendMetric returns. The client methods here append to a shared list; tests read copies of
 * it and clear or script the state through the free functions. Entries of different clients are
 * interleaved in the order in which the calls took the lock.
 */
#include "platform/vig/VigPmClient.h"

#include <deque>
#include <mutex>

#include "platform/vig/VigPmClientControl.h"

namespace pyr::vig {

namespace {

struct StandIn {
    std::mutex mutex;
    std::vector<VigPmCall> calls;
    std::deque<int> scripted;
    int defaultResult = 0;
};

// The state is built on first use, so a client constructed during another source file's static
// initialisation still finds it ready.
StandIn& State() {
    static StandIn state;
    return state;
}

void Record(const std::string& client, const char* operation, const std::string& argument = std::string(),
            boost::shared_ptr<MetricsAgentMessage> metrics = {}, int result = 0) {
    StandIn& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.calls.push_back(VigPmCall{client, operation, argument, std::move(metrics), result});
}

}  // namespace

VigPmClient::VigPmClient(const std::string& clientName) : clientName_(clientName) {
    Record(clientName_, "VigPmClient", clientName_);
}

VigPmClient::~VigPmClient() { Record(clientName_, "~VigPmClient"); }

void VigPmClient::SetProcessName(const std::string& processName) { Record(clientName_, "SetProcessName", processName); }

void VigPmClient::Start() { Record(clientName_, "Start"); }

// Choosing the result and recording the call happen under one lock, so scripted results are used
// up in the order the calls appear in the list. Record would lock the same non-recursive mutex
// again, so the entry is appended directly.
int VigPmClient::SendMetric(const std::string& key, boost::shared_ptr<MetricsAgentMessage> metrics) {
    StandIn& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    int result = state.defaultResult;
    if (!state.scripted.empty()) {
        result = state.scripted.front();
        state.scripted.pop_front();
    }
    state.calls.push_back(VigPmCall{clientName_, "SendMetric", key, std::move(metrics), result});
    return result;
}

void VigPmClient::Stop() { Record(clientName_, "Stop"); }

void VigPmClient::StopProcessHeartbeat() { Record(clientName_, "StopProcessHeartbeat"); }

std::vector<VigPmCall> RecordedVigCalls() {
    StandIn& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.calls;
}

std::vector<VigPmCall> RecordedVigCalls(const std::string& operation) {
    std::vector<VigPmCall> selected;
    // The unfiltered overload returns a copy, so moving entries out of it leaves the recorded list
    // intact.
    for (VigPmCall& call : RecordedVigCalls()) {
        if (call.operation == operation) selected.push_back(std::move(call));
    }
    return selected;
}

void ClearRecordedVigCalls() {
    StandIn& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.calls.clear();
}

void ScriptSendMetricResults(const std::vector<int>& results) {
    StandIn& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    // New results queue behind unused ones: scripting {5} and then {6} yields 5, then 6.
    state.scripted.insert(state.scripted.end(), results.begin(), results.end());
}

void SetDefaultSendMetricResult(int result) {
    StandIn& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.defaultResult = result;
}

void ResetVigStandIn() {
    StandIn& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.calls.clear();
    state.scripted.clear();
    state.defaultResult = 0;
}

}  // namespace pyr::vig
