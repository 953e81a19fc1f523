/*
 * Gives a test a temporary host directory, points PYR_HOST_ROOT at it, and afterwards puts back
 * the log level and resets the simulated host. A test sets tool texts with Output, runs the code
 * and compares the recorded Calls and the captured log. StoredStats turns a store's encoded
 * response into sorted text lines, so that whole results compare as string vectors. SetUp must
 * have run before Output or WriteHostFile, since both build on root_.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "HostCommands.h"
#include "LogCapture.h"
#include "aggsvc/ProtoStoreFactoryImpl.h"
#include "base/Logger.h"
#include "platform/sim/SimHost.h"
#include "proto/agg_stats.pb.h"
#include "verticals/node/HyvHostNodeStatusVertical.h"

namespace pyr::test {

// A host root of the test's own with the recording host tools and no kept outputs, the verbose level on.
class HostNodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/pyr-hostnode-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
        setenv("PYR_HOST_ROOT", root_.c_str(), 1);
        ASSERT_TRUE(InstallHostTools(root_));
        savedLevel_ = Logger::logLevel.load();
        Logger::logLevel = 5;
    }
    void TearDown() override {
        Logger::logLevel = savedLevel_;
        sim::SimHost::Instance().Reset();
        unsetenv("PYR_HOST_ROOT");
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::filesystem::remove_all(root_, ec);
    }
    void Output(const std::string& tool, const std::string& arguments, const std::string& text) {
        SetHostToolOutput(root_, tool, arguments, text);
    }
    std::vector<std::string> Calls() const { return HostToolCalls(root_); }
    // The path must start with a slash, because it is appended to root_ as plain text. Missing
    // parent directories are made, and an existing file is replaced.
    void WriteHostFile(const std::string& path, const std::string& content) {
        std::filesystem::path full(root_ + path);
        std::filesystem::create_directories(full.parent_path());
        std::ofstream(full, std::ios::binary | std::ios::trunc) << content;
    }

    std::string root_;
    LogCapture log_;
    // The default counts when an assert ends SetUp before the level is saved: gtest still calls
    // TearDown, which then restores 4.
    int savedLevel_ = 4;
};

// The encoded statistics as "<target>|<counters>" lines: named counters "name=value" in name order, indexed ones
// as values in index order; errors as "<target>|error <code>".
inline std::vector<std::string> StoredStats(ProtoStoreFactoryImpl& store) {
    quorin::pyr::agg_service::messaging::StatsResponseMsg response;
    EXPECT_TRUE(store.EncodeResponse(&response));
    std::vector<std::string> lines;
    for (const auto& collection : response.target_type_stats()) {
        for (const auto& target : collection.target_stats()) {
            std::map<std::string, std::string> named;
            std::string line = target.target_id().string_id() + "|";
            std::string indexed;
            for (const auto& counter : target.counters()) {
                if (counter.has_name()) {
                    // The cast drops any fraction; a name that occurs twice keeps its later value.
                    named[counter.name()] = std::to_string(static_cast<int64_t>(counter.value()));
                } else {
                    indexed += std::to_string(counter.int_value()) + " ";
                }
            }
            for (const auto& [name, value] : named) {
                line += name + "=" + value + " ";
            }
            line += indexed;
            for (int code : target.error_codes()) {
                line += "error " + std::to_string(code);
            }
            if (!line.empty() && line.back() == ' ') line.pop_back();
            lines.push_back(line);
        }
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Copies the sample host's kept tool outputs below `root`.
inline void CopySampleToolOutputs(const std::string& root) {
    // The copy creates only the last directory of its destination, so the parent must exist.
    // Without an overwrite option, a file already there makes it throw.
    std::filesystem::create_directories(root + "/var/lib");
    std::filesystem::copy(std::string(PYR_SAMPLE_HOST) + "/var/lib/hosttools", root + "/var/lib/hosttools",
                          std::filesystem::copy_options::recursive);
}

}  // namespace pyr::test
