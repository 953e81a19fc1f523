#pragma once

#include <cstdint>
#include <string>

#include "TarnRecordBuilder.h"
#include "dfw/FilterTable.h"
#include "platform/sim/SimHost.h"

namespace pyr::lumo::test {

// The sampling mode the aggregator last handed the filter table, as the simulated firewall device received it
// (the mode is the block's second 32-bit word); ~0 before any sampling command.
class SamplingModeRecorder {
public:
    // The aggregator only reaches an existing table, so a test that watches the mode makes one first.
    SamplingModeRecorder() { dfw::FilterTable::GetInstance(true); }
    ~SamplingModeRecorder() { dfw::FilterTable::ResetForTest(); }

    uint32_t Last() const {
        const std::string block = pyr::sim::SimHost::Instance().GetFirewallWrites().samplingBlock;
        return block.size() >= 8 ? static_cast<uint32_t>(pyr::test::ReadLe(block.data(), 4, 4)) : ~0u;
    }
};

}  // namespace pyr::lumo::test
