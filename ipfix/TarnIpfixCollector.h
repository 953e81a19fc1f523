#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/Locks.h"
#include "proto/common.pb.h"

namespace pyr::ipfix {

// One UDP collector: its socket on the "ops" stack, its sequence numbers and the host-firewall ruleset file that
// opens its port. The owning configuration's mutex guards the socket (opened and closed only by the network-stack
// poll thread, used by sends); the collector's own mutex guards the sequence numbers and the address text, which
// the command socket reads while sends go on. The ruleset file is written or removed, and the host firewall
// refreshed, by jobs of the host-firewall command queue, never by the thread that asks for it: the refresh may hang.
class CTarnIpfixCollector {
public:
    CTarnIpfixCollector(const quorin::pyr::IpAddressMsg& address, uint32_t port);
    ~CTarnIpfixCollector();
    CTarnIpfixCollector(const CTarnIpfixCollector&) = delete;
    CTarnIpfixCollector& operator=(const CTarnIpfixCollector&) = delete;

    // A socket on the "ops" stack, connected to the collector so that its refusals fail later sends; none when
    // a step fails (the network-stack poll thread tries again).
    void createSocket();
    int SetStackOption();
    void CloseSocket();
    bool HasSocket() const { return socket_ >= 0; }

    // One sendto of the message; first asks for the ruleset file's installation while it is neither installed
    // nor asked for. 0 on success.
    int Send(const unsigned char* message, int length);
    // Queue the installation and the removal; the removal takes effect only when the file is installed by then.
    void EnableFirewallRuleset();
    void DisableFirewallRuleset();

    // Same family, address and port as configured.
    bool IsSameCollector(const CTarnIpfixCollector& other) const;

    // Whether the templates of an observation domain still have to reach this collector: none sent yet, or the
    // last one failed or left before the collector's ruleset was installed. Under the configuration mutex.
    bool NeedsTemplate(uint32_t observationDomainId) const;
    void SetTemplateDelivered(uint32_t observationDomainId, bool delivered);

    bool IsStale() const { return stale_; }
    void SetStale(bool stale) { stale_ = stale; }

    // Data records sent so far to this collector for one observation domain, modulo 2^32.
    uint32_t GetSequenceNumber(uint32_t observationDomainId) const;
    void AdvanceSequenceNumber(uint32_t observationDomainId, uint32_t records);
    // The sequence number of the lowest observation domain sent to (0 before the first send), as the command
    // socket shows it.
    uint32_t GetSequenceNumber() const;

    std::string GetAddressText() const;
    uint32_t GetPort() const { return port_; }
    uint32_t GetIndex() const { return index_; }
    bool IsIpv6() const { return ipv6_; }
    bool IsRulesetInstalled() const;
    uint64_t GetBytesSent() const { return bytesSent_.load(std::memory_order_relaxed); }
    uint32_t GetSendErrors() const { return sendErrors_.load(std::memory_order_relaxed); }
    int GetSocketForTest() const { return socket_; }

    // The ruleset file of a collector index, below "/tmp/" when IS_DFW_UT is set (through HostPath).
    static std::string RulesetPath(uint32_t index);
    static std::string RulesetContent(uint32_t index, uint32_t port);
    // The next collector built takes index 0 again.
    static void ResetIndexCounterForTest();

private:
    struct Ruleset;

    mutable Locks::Mutex mutex_;
    std::map<uint32_t, uint32_t> sequenceNumbers_;  // observation domain id -> sequence number
    std::set<uint32_t> templateDomains_;            // domains whose templates reached it; configuration mutex
    int socket_ = -1;
    bool stale_ = false;
    bool ipv6_ = false;
    uint32_t index_;
    // Shared with the jobs that install and remove the file, which may outlive the collector.
    std::shared_ptr<Ruleset> ruleset_;
    std::string addressText_;
    uint32_t port_;
    quorin::pyr::IpAddressMsg address_;
    std::atomic<uint64_t> bytesSent_{0};
    std::atomic<uint32_t> sendErrors_{0};
    union {
        sockaddr_in v4;
        sockaddr_in6 v6;
    } socketAddress_;
};

}  // namespace pyr::ipfix
