// What construction leaves behind: the configuration manager's record, a collector socket's send buffer.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "IpfixTestHost.h"
#include "LogCapture.h"
#include "base/Logger.h"
#include "ipfix/TarnIpfixConfigManager.h"

namespace pyr::test {
namespace {

using IpfixConstructionTest = IpfixTestHost;

TEST_F(IpfixConstructionTest, TheConfigurationManagerRecordsItsConstruction) {
    Logger::logLevel = 5;
    LogCapture log;
    ipfix::CTarnIpfixConfigManager manager;
    Logger::logLevel = 4;
    EXPECT_EQ(log.Count("ipfix:>>> CTarnIpfixConfigManager ctor"), 1u);
}

int SendBufferOf(int fd) {
    int size = 0;
    socklen_t length = sizeof size;
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length), 0) << std::strerror(errno);
    return size;
}

// The kernel reports a send buffer as it keeps it (doubled, capped by net.core.wmem_max): a bare socket asked for
// 1 MiB is the measure. Below a cap of 1 MiB only the request itself, not its size, can be told apart.
TEST_F(IpfixConstructionTest, ACollectorSocketAsksForASendBufferOfOneMebibyte) {
    const int bare = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(bare, 0);
    const int untouched = SendBufferOf(bare);
    const int mebibyte = 1048576;
    ASSERT_EQ(setsockopt(bare, SOL_SOCKET, SO_SNDBUF, &mebibyte, sizeof mebibyte), 0);
    const int expected = SendBufferOf(bare);
    close(bare);
    ASSERT_NE(expected, untouched);

    quorin::pyr::IpAddressMsg address;
    address.set_ipv4(0x7f000001);
    ipfix::CTarnIpfixCollector collector(address, 4739);
    collector.createSocket();
    ASSERT_TRUE(collector.HasSocket());
    EXPECT_EQ(SendBufferOf(collector.GetSocketForTest()), expected);
}

}  // namespace
}  // namespace pyr::test
