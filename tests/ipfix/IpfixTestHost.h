#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "HostCommands.h"
#include "core/HostFirewallQueue.h"
#include "ipfix/TarnIpfixCollector.h"
#include "platform/netstack/NetStack.h"
#include "platform/sim/SimHost.h"
#include "proto/firewall.pb.h"

namespace pyr::test {

// A host root of the test's own with the recording "/bin/hyvcli", the ruleset directory and an "ops" stack.
class IpfixTestHost : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ipfix-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        setenv("PYR_HOST_ROOT", root_.c_str(), 1);
        unsetenv("IS_DFW_UT");
        std::filesystem::create_directories(root_ + "/etc/quorin/firewall");
        std::filesystem::create_directories(root_ + "/tmp");
        ASSERT_TRUE(InstallHyvcli(root_));
        SetOpsStack(true);
        netstack::SetFaultsForTest({});
        ipfix::CTarnIpfixCollector::ResetIndexCounterForTest();
    }

    void TearDown() override {
        // No ruleset job of this test may run below the next test's root.
        SettleRulesets();
        netstack::SetFaultsForTest({});
        unsetenv("IS_DFW_UT");
        unsetenv("PYR_HOST_ROOT");
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    static void SetOpsStack(bool present) {
        sim::NetworkStackState state;
        if (present) state.stacks.insert("ops");
        sim::SimHost::Instance().SetNetworkStacks(state);
    }

    std::string RulesetFile(uint32_t index) const {
        return root_ + "/etc/quorin/firewall/xKFWIpfixC" + std::to_string(index) + "Ruleset.xml";
    }

    std::vector<std::string> RefreshCalls() const { return HyvcliCalls(root_); }
    // Waits until the ruleset installations and removals asked for so far have ended.
    static void SettleRulesets() { HostFirewallQueue().WaitUntilIdleForTest(); }

    std::string root_;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A UDP socket on 127.0.0.1 at a port of the kernel's choice (or the given one, inside a private namespace).
class UdpReceiver {
public:
    explicit UdpReceiver(uint16_t port = 0) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~UdpReceiver() {
        if (fd_ >= 0) close(fd_);
    }
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    bool Bound() const { return bound_; }
    uint16_t Port() const { return port_; }

    // The next datagram, waiting up to `timeoutMs`; empty when none came.
    std::vector<uint8_t> Receive(int timeoutMs = 5000) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return {};
        std::vector<uint8_t> data(65536);
        ssize_t n = recv(fd_, data.data(), data.size(), 0);
        data.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return data;
    }
    // Loopback delivery is complete when sendto returns, so "nothing queued now" means nothing was sent.
    bool Empty() {
        uint8_t byte;
        return recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0;
    }

private:
    int fd_ = -1;
    bool bound_ = false;
    uint16_t port_ = 0;
};

struct CollectorAddress {
    uint32_t ipv4;  // host order
    uint32_t port;
};

inline std::unique_ptr<quorin::pyr::firewall::LcpFirewallMsg> CollectorConfigMsg(
    uint64_t uuidHi, uint64_t uuidLo, const std::vector<CollectorAddress>& collectors) {
    auto message = std::make_unique<quorin::pyr::firewall::LcpFirewallMsg>();
    auto* config = message->mutable_ipfix_collector_config();
    config->mutable_uuid()->set_hi(uuidHi);
    config->mutable_uuid()->set_lo(uuidLo);
    for (const auto& c : collectors) {
        auto* entry = config->add_collectors();
        entry->mutable_address()->set_ipv4(c.ipv4);
        entry->set_port(c.port);
    }
    return message;
}

inline uint32_t ReadU32(const std::vector<uint8_t>& data, size_t offset) {
    return uint32_t(data[offset]) << 24 | uint32_t(data[offset + 1]) << 16 | uint32_t(data[offset + 2]) << 8 |
           data[offset + 3];
}
inline uint16_t ReadU16(const std::vector<uint8_t>& data, size_t offset) {
    return static_cast<uint16_t>(data[offset] << 8 | data[offset + 1]);
}

}  // namespace pyr::test
