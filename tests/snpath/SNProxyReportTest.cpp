#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "sim/snproxy/SNProxySim.h"

namespace pyr::test {
namespace {

std::string WriteFile(const std::string& text) {
    char path[] = "/tmp/snproxy-report-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    std::ofstream(path) << text;
    close(fd);
    return path;
}

TEST(SNProxyReportTest, TheSampleReportLoadsAndBadFilesAreRefused) {
    sim::SNProxyReport report;
    std::string error;
    ASSERT_TRUE(
        sim::LoadSNProxyReport(std::string(PYR_SOURCE_DIR) + "/sim/hosts/smartnic/snproxy.json", &report, &error))
        << error;
    EXPECT_EQ(report.localUuid, "5a000000-0000-4000-8000-000000000005");
    EXPECT_EQ(report.peers, std::vector<std::string>{"40000000-0000-4000-8000-000000000004"});
    EXPECT_EQ(report.major.value_or(0), 4u);
    EXPECT_EQ(report.minor.value_or(0), 1u);

    struct Case {
        const char* text;
        const char* error;
    } bad[] = {
        {R"({"peers": ["not-a-uuid"]})", "bad peer uuid: not-a-uuid"},
        {R"({"local_uuid": "5a000000-0000-4000-8000"})", "bad local_uuid"},
        {"{", ""},
    };
    for (const auto& c : bad) {
        std::string path = WriteFile(c.text);
        sim::SNProxyReport kept;
        kept.localUuid = "unchanged";
        EXPECT_FALSE(sim::LoadSNProxyReport(path, &kept, &error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(kept.localUuid, "unchanged");
        std::remove(path.c_str());
    }
    sim::SNProxyReport empty;
    std::string path = WriteFile("{}");
    EXPECT_TRUE(sim::LoadSNProxyReport(path, &empty, &error));
    EXPECT_TRUE(empty.peers.empty());
    EXPECT_FALSE(empty.major.has_value());
    std::remove(path.c_str());
}

}  // namespace
}  // namespace pyr::test
