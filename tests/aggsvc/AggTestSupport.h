#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogCapture.h"
#include "WireDecode.h"
#include "aggsvc/IStatsStoreFactory.h"
#include "base/Logger.h"
#include "proto/agg_stats.pb.h"

namespace aggtest {

// Every record is built (level 6), so each format and its arguments run under the sanitizers.
class AggTest : public ::testing::Test {
protected:
    void SetUp() override { pyr::Logger::logLevel = 6; }
    void TearDown() override { pyr::Logger::logLevel = 4; }

    // Texts of the records of one level ("ERROR", "FATAL", ...) that carry the given error code (or any).
    std::vector<std::string> Records(const std::string& level, const std::string& code = "") const {
        std::vector<std::string> texts;
        for (const auto& entry : capture_.Entries()) {
            const std::string& line = entry.line;
            if (line.find("level=\"" + level + "\"") == std::string::npos) {
                continue;
            }
            if (!code.empty() && line.find("errorCode=\"" + code + "\"") == std::string::npos) {
                continue;
            }
            if (line.find("subcomp=\"agg-service\"") == std::string::npos) {
                continue;
            }
            size_t end = line.find("\"] ");
            texts.push_back(end == std::string::npos ? line : line.substr(end + 3));
        }
        return texts;
    }

    bool HasRecord(const std::string& level, const std::string& code, const std::string& text) const {
        for (const std::string& t : Records(level, code)) {
            if (t == text) {
                return true;
            }
        }
        return false;
    }

    // Encodes through the given encoder, serialises, and reads the bytes back with the tests' own parse.
    static wire::Response Encode(IStatsResponseEncoder& encoder) {
        quorin::pyr::agg_service::messaging::StatsResponseMsg msg;
        EXPECT_TRUE(encoder.EncodeResponse(&msg));
        std::string bytes;
        EXPECT_TRUE(msg.SerializeToString(&bytes));
        return wire::DecodeStatsResponse(bytes);
    }

    pyr::test::LogCapture capture_;
};

// A target store of another kind than the one the encoders know.
class ForeignStore : public ITargetStatsStore {
public:
    int AddStat(const std::string&, int64_t, bool) override { return 0; }
    int AddStats(const std::vector<int64_t>&, bool) override { return 0; }
    int AddError(int) override { return 0; }
    void ClearErrors() override {}
    uint64_t ErrorCount() const override { return 0; }
};

}  // namespace aggtest
