/*
 * Provides the base fixture and helpers for tests that run the node verticals against the
 * simulated host. The fixture resets the host and raises the log level before each test, and its
 * LogCapture collects what the code logs, so tests can check records as well as results. Builder
 * functions put together the switch state that a test hands to SimHost, and the Render overloads
 * turn the resulting bond messages into short strings that compare and print easily.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogCapture.h"
#include "base/Logger.h"
#include "platform/sim/SimHost.h"
#include "proto/agg_service_status.pb.h"

namespace nodetest {

namespace agg = quorin::pyr::agg_service;
using pyr::sim::BfdSession;
using pyr::sim::DistributedSwitch;
using pyr::sim::SimHost;
using pyr::sim::SwitchingState;
using pyr::sim::SwitchLag;
using pyr::sim::SwitchPortset;

// Every record is built (level 6); the host starts empty and is left empty.
class NodeTest : public ::testing::Test {
protected:
    // A fixture that overrides this has to call it first, since the reset would wipe any host
    // state set before it.
    void SetUp() override {
        pyr::Logger::logLevel = 6;
        SimHost::Instance().Reset();
    }
    void TearDown() override {
        SimHost::Instance().Reset();
        pyr::Logger::logLevel = 4;
    }

    // The texts of the agg-service records of one level ("ERROR", "WARNING", "INFO", ...) carrying the code.
    std::vector<std::string> Records(const std::string& level, const std::string& code = "") const {
        std::vector<std::string> texts;
        for (const auto& entry : capture_.Entries()) {
            const std::string& line = entry.line;
            if (line.find("level=\"" + level + "\"") == std::string::npos ||
                line.find("subcomp=\"agg-service\"") == std::string::npos ||
                (!code.empty() && line.find("errorCode=\"" + code + "\"") == std::string::npos)) {
                continue;
            }
            // The text starts after the first quote, bracket and blank that close the header; a
            // line without them is returned whole.
            size_t end = line.find("\"] ");
            texts.push_back(end == std::string::npos ? line : line.substr(end + 3));
        }
        return texts;
    }
    // The text as the log writes it: each run of newlines one blank. Levels are the log's names: verbose
    // records are "DEBUG".
    bool HasRecord(const std::string& level, const std::string& code, std::string text) const {
        for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at)) {
            // A run may reach the end of the text, where one blank remains, so an expected text
            // that ends in a newline is compared with a trailing blank.
            size_t end = text.find_first_not_of('\n', at);
            text.replace(at, (end == std::string::npos ? text.size() : end) - at, " ");
        }
        for (const std::string& t : Records(level, code)) {
            if (t == text) {
                return true;
            }
        }
        return false;
    }
    size_t CountRecords(const std::string& level, const std::string& fragment) const {
        size_t n = 0;
        for (const std::string& t : Records(level)) {
            // Adds 0 or 1, so a record counts once however often the fragment occurs in it.
            n += t.find(fragment) != std::string::npos;
        }
        return n;
    }

    pyr::test::LogCapture capture_;
};

// A bond as "name:status:type:teaming" with its members "(name:status:type,...)".
inline std::string Render(const agg::PnicBondMsg& bond) {
    std::string text = bond.name() + ":" + std::to_string(bond.status()) + ":" + std::to_string(bond.type()) + ":" +
                       std::to_string(bond.teaming());
    if (bond.members_size() > 0) {
        text += "(";
        for (int i = 0; i < bond.members_size(); ++i) {
            const agg::PnicBondMsg& m = bond.members(i);
            // Members are shown without their teaming value, so a team reads
            // ps-team:3:2:1(uplink-1:1:1,uplink-2:2:1).
            text += (i ? "," : "") + m.name() + ":" + std::to_string(m.status()) + ":" + std::to_string(m.type());
        }
        text += ")";
    }
    return text;
}

inline std::vector<std::string> Render(const agg::PnicBondsMsg& bonds) {
    std::vector<std::string> texts;
    for (const auto& bond : bonds.pnic_bond()) {
        texts.push_back(Render(bond));
    }
    return texts;
}

// The switchId has to equal the id of a Dvs for the portset to find its teaming policy, as id1
// does in the bond cases.
inline SwitchPortset Portset(const std::string& name, bool distributed,
                             const std::vector<std::pair<std::string, bool>>& uplinks,
                             const std::vector<SwitchLag>& lags = {}, const std::string& switchId = "") {
    SwitchPortset portset;
    portset.name = name;
    portset.distributed = distributed;
    for (const auto& [pnic, up] : uplinks) {
        portset.uplinks.push_back({pnic, up});
    }
    portset.lags = lags;
    portset.switchId = switchId;
    return portset;
}

inline SwitchLag Lag(const std::string& name, uint32_t state, const std::vector<std::string>& members) {
    SwitchLag lag;
    lag.name = name;
    lag.state = state;
    lag.members = members;
    return lag;
}

inline DistributedSwitch Dvs(const std::string& alias, const std::string& id,
                             const std::vector<std::string>& active = {},
                             const std::vector<std::string>& standby = {}) {
    DistributedSwitch dvs;
    dvs.alias = alias;
    dvs.id = id;
    dvs.activeUplinks = active;
    dvs.standbyUplinks = standby;
    return dvs;
}

}  // namespace nodetest
