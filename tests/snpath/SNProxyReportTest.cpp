/*
 * Checks the loader of the simulated proxy's report against the sample host's files and against
 * small JSON texts written to temporary files. A good file fills the report, and a bad one must
 * return false with an error and leave the report as it was.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>

#include "sim/snproxy/SNProxySim.h"

namespace pyr::test {
namespace {

// Creates a uniquely named file and returns its path; the caller removes it. The stream is a
// temporary, so the text is flushed and closed by the end of its statement, before anyone reads
// the file.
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
    // The sample host's proxy speaks for its SmartNIC and knows its host as the one peer.
    std::ifstream hostFile(std::string(PYR_SOURCE_DIR) + "/sim/hosts/smartnic/etc/pyr-sim/host.json");
    std::string host((std::istreambuf_iterator<char>(hostFile)), std::istreambuf_iterator<char>());
    // The matches refer into the host string, which therefore has to outlive them.
    std::smatch smartNic, hostUuid;
    ASSERT_TRUE(std::regex_search(host, smartNic, std::regex("\"smartNicUuid\": \"([0-9a-f-]{36})\"")));
    ASSERT_TRUE(std::regex_search(host, hostUuid, std::regex("\"hostUuid\": \"([0-9a-f-]{36})\"")));
    EXPECT_EQ(report.localUuid, smartNic[1].str());
    EXPECT_EQ(report.localUuid, "5f3c2a10-8e4b-4d71-9a26-0c7e1b94d3a8");
    EXPECT_EQ(report.peers, std::vector<std::string>{hostUuid[1].str()});
    // A missing version would turn into 0 and fail the comparison.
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
        // A marker that shows whether a failed load wrote to the report.
        kept.localUuid = "unchanged";
        EXPECT_FALSE(sim::LoadSNProxyReport(path, &kept, &error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(kept.localUuid, "unchanged");
        std::remove(path.c_str());
    }
    sim::SNProxyReport empty;
    // An empty object is valid: peers stay empty and the version stays unset.
    std::string path = WriteFile("{}");
    EXPECT_TRUE(sim::LoadSNProxyReport(path, &empty, &error));
    EXPECT_TRUE(empty.peers.empty());
    EXPECT_FALSE(empty.major.has_value());
    std::remove(path.c_str());
}

}  // namespace
}  // namespace pyr::test
