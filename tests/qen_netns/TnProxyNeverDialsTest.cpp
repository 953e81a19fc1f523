/*
 * Proves with real sockets that the tnproxy client never connects to the endpoints it is given.
 * The test opens listeners on both ports, runs the whole client layer through start, registration,
 * connect and stop, and then looks for peers waiting on the listeners. It does this in a network
 * namespace of its own, so that fixed port numbers cannot clash with other programs on the
 * machine.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "LogCapture.h"
#include "PrivateNetwork.h"
#include "platform/sim/SimHost.h"
#include "qen/QenClient.h"
#include "qen/TnProxyClientCommon.h"

namespace {

// Runs during static initialization, before main, so that threads started later are created inside
// the new namespace. A failure can only be reported later, by the test's first assertion.
const bool inPrivateNetwork = pyr::test::EnterPrivateNetwork();

// Returns a listening loopback socket that the caller must close, or -1 if bind or listen fails.
// It is non-blocking so that SawConnection can probe it without waiting.
int Listen(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when some peer connected since the listener opened.
bool SawConnection(int fd) {
    // With nobody waiting, accept on a non-blocking listener fails at once with EAGAIN or
    // EWOULDBLOCK.
    int peer = accept(fd, nullptr, nullptr);
    if (peer >= 0) {
        close(peer);
        return true;
    }
    // Other errors count as a connection, so a broken listener fails the test instead of passing
    // it.
    return errno != EAGAIN && errno != EWOULDBLOCK;
}

TEST(TnProxyClientCommon, NeverDialsTheProxyEndpoints) {
    ASSERT_TRUE(inPrivateNetwork) << "could not enter a network namespace of its own";
    // The listeners must be open before the layer starts, or an early dial would be refused and
    // leave no trace.
    int proxy = Listen(9004);
    int stubs = Listen(4096);
    ASSERT_GE(proxy, 0);
    ASSERT_GE(stubs, 0);

    pyr::test::LogCapture log;
    pyr::sim::SmartNicState host;
    host.persona = 3;
    pyr::sim::SimHost::Instance().SetSmartNic(host);
    pyr::AsioPyrProvider provider(pyr::AsioPyrProvider::Options(), "netns");
    provider.RunAsync(1);
    pyr::QenClient::Start("AggSvc", "tcp://127.0.0.1:9004", "tcp://127.0.0.1:4096");
    const char* names[] = {"HostNodeStatusVertical", "AggSvc-L2-Switching", "AggSvc-Routing",
                           "DFWRuleStats",           "AggSvc-Lb",           "SimpleL2Vertical"};
    for (const char* name : names) {
        pyr::QenClient::Register(provider, [](rmqClientMessage*) {}, name, "pyr", 1, 9002, 30000000, 5000000, {});
        pyr::QenClient::GetClient(name)->Open({});
        pyr::QenClient::GetClient(name)->Connect();
    }
    // Leaves 300 ms for a background connection attempt to happen before everything is closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const char* name : names) {
        pyr::QenClient::GetClient(name)->Close();
        pyr::QenClient::UnRegister(name);
    }
    pyr::QenClient::Stop();
    provider.StopAndWait(true);

    // A completed connection stays queued until accepted, so checking after the stop still finds
    // one made earlier.
    EXPECT_FALSE(SawConnection(proxy));
    EXPECT_FALSE(SawConnection(stubs));
    EXPECT_TRUE(log.Contains("TnProxyClientCommon Stop, Already stopped"));
    close(proxy);
    close(stubs);
    pyr::TnProxyClientCommon::ResetForTest();
}

}  // namespace
