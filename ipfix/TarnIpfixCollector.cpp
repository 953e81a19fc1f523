/*
 * Sends IPFIX messages to one collector over a connected UDP socket on the ops network stack, and
 * keeps the state of that destination: sequence numbers and delivered templates per observation
 * domain, and counts of bytes and errors. createSocket has to succeed before a message can leave;
 * without a socket, Send fails and counts an error. Send also requests the host firewall ruleset
 * for the collector's port, which is written and removed by queued jobs. These jobs share the
 * ruleset state with the collector and may outlive it.
 */
#include "ipfix/TarnIpfixCollector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "aggsvc/AggSvcLog.h"
#include "core/HostFirewall.h"
#include "core/HostFirewallQueue.h"
#include "core/HostPath.h"
#include "platform/netstack/NetStack.h"

namespace pyr::ipfix {
namespace {

constexpr int kSendBufferSize = 1048576;
// Three bytes without a terminator, because the option is passed with its sizeof as the length.
constexpr char kOpsStack[] = {'o', 'p', 's'};

// Process-wide, so that each new collector gets its own index and with it its own service id and
// ruleset file.
std::atomic<uint32_t> nextIndex{0};

}  // namespace

// The ruleset file of one collector. The command queue's jobs alone touch the file and the path; the flags are
// read by sends and the collector's destructor.
struct CTarnIpfixCollector::Ruleset {
    Ruleset(uint32_t index, uint32_t port) : index(index), port(port) {}

    void Install();
    void Remove();

    const uint32_t index;
    const uint32_t port;
    std::string path;
    std::atomic<bool> installed{false};
    // An installation is queued or running; cleared after `installed` is set.
    std::atomic<bool> installing{false};
};

void CTarnIpfixCollector::Ruleset::Install() {
    // Kept for Remove, which must find the same file even if the environment variable that selects
    // the directory has changed since.
    path = RulesetPath(index);
    // In the test layout the name is fixed and guessable in a shared directory.
    const FilePlace place = std::getenv("IS_DFW_UT") != nullptr ? FilePlace::kShared : FilePlace::kOwn;
    // After a failure `installed` stays false, so the first Send after `installing` is cleared
    // queues another attempt.
    if (InstallRulesetFile(path, RulesetContent(index, port), place,
                           "Error while enabling firewall rules for IPFIX collector ports: %u", port)) {
        installed = true;
    }
}

void CTarnIpfixCollector::Ruleset::Remove() {
    // A removal may have been queued while the installation was still pending; if that
    // installation failed, there is nothing to take back.
    if (!installed) return;
    if (RemoveRulesetFile(path, "Error while disabling firewall rules for IPFIX collector ports: %u", port)) {
        installed = false;
    }
}

CTarnIpfixCollector::CTarnIpfixCollector(const quorin::pyr::IpAddressMsg& address, uint32_t port)
    : index_(nextIndex.fetch_add(1)),
      ruleset_(std::make_shared<Ruleset>(index_, port)),
      port_(port),
      address_(address) {
    // Zeroes the whole address storage, so that fields createSocket does not fill, such as the
    // IPv6 flow information and scope id, are zero when connect reads them.
    std::memset(&socketAddress_, 0, sizeof socketAddress_);
    AGG_LOG(aggsvc_log::kVerbose).put("ipfix:>>> %s ctor", "CTarnIpfixCollector");
}

CTarnIpfixCollector::~CTarnIpfixCollector() {
    AGG_LOG(aggsvc_log::kVerbose).put("ipfix:<<< %s dtor", "~CTarnIpfixCollector");
    CloseSocket();
    // In this order: an installation that ends between the two reads has set `installed` before `installing`
    // was cleared.
    bool installing = ruleset_->installing;
    // A pending installation counts as well: its file would otherwise appear after the collector
    // is gone and stay behind.
    if (installing || ruleset_->installed) DisableFirewallRuleset();
}

// Indexes start again from 0, so a collector still alive from before would share its ruleset file
// name with a new one.
void CTarnIpfixCollector::ResetIndexCounterForTest() { nextIndex.store(0); }

// Index 3 gives the file name xKFWIpfixC3Ruleset.xml, in the temporary directory when IS_DFW_UT is
// set and in the host's firewall directory otherwise.
std::string CTarnIpfixCollector::RulesetPath(uint32_t index) {
    std::string name = "xKFWIpfixC" + std::to_string(index) + "Ruleset.xml";
    if (std::getenv("IS_DFW_UT") != nullptr) return HostPath("/tmp/" + name);
    return HostPath("/etc/quorin/firewall") + "/" + name;
}

// Describes one outbound UDP rule for the destination port. The index keeps services apart: index
// 3 gives service id 3 and the name dfwipfix3. Both inserted values are plain digits, so nothing
// needs XML escaping.
std::string CTarnIpfixCollector::RulesetContent(uint32_t index, uint32_t port) {
    std::string n = std::to_string(index);
    return "<!-- Firewall configuration information -->\n"
           "<ConfigRoot>\n"
           "<!-- dfw ipfix services -->\n"
           "\n"
           "  <service id='" +
           n +
           "'>\n"
           "   <id>dfwipfix" +
           n +
           "</id>\n"
           "   <rule id='000'>\n"
           "      <direction>outbound</direction>\n"
           "      <protocol>udp</protocol>\n"
           "      <porttype>dst</porttype>\n"
           "      <port>" +
           std::to_string(port) +
           "</port>\n"
           "   </rule>\n"
           "   <enabled>true</enabled>\n"
           "   <required>false</required>\n"
           "  </service>\n"
           "</ConfigRoot>\n";
}

// Opens the socket, puts it on the ops stack and connects it; a failure in the last two steps
// closes it again. Call it only while no socket is open, because socket_ is overwritten without
// closing an earlier descriptor. An address of neither family opens nothing and ends in the
// failed-to-open branch. IPv4 wins if both families are present.
void CTarnIpfixCollector::createSocket() {
    AGG_LOG(aggsvc_log::kVerbose).put("ipfix:>>> %s ctor", "createSocket");
    char text[INET6_ADDRSTRLEN] = "";
    if (address_.has_ipv4()) {
        socket_ = netstack::Socket(AF_INET, SOCK_DGRAM, 0);
        socketAddress_.v4.sin_family = AF_INET;
        socketAddress_.v4.sin_port = htons(static_cast<uint16_t>(port_));
        // The message carries the IPv4 address as a number in host order, hence the conversion;
        // the IPv6 address below is a byte string and is copied unchanged.
        socketAddress_.v4.sin_addr.s_addr = htonl(address_.ipv4());
        if (inet_ntop(AF_INET, &socketAddress_.v4.sin_addr, text, sizeof text) == nullptr) {
            AGG_LOG(aggsvc_log::kWarning)
                .put("ipfix:Failed to convert IP %x, port %u: %s", address_.ipv4(), port_, strerror(errno));
        }
    } else if (address_.has_ipv6()) {
        // A malformed address gets no socket: sending would go to an address nobody configured.
        if (address_.ipv6().size() != sizeof socketAddress_.v6.sin6_addr) {
            AGG_LOG(aggsvc_log::kWarning)
                .put("ipfix:Invalid IP6 address of %zu bytes, port %u", address_.ipv6().size(), port_);
            return;
        }
        socket_ = netstack::Socket(AF_INET6, SOCK_DGRAM, 0);
        socketAddress_.v6.sin6_family = AF_INET6;
        socketAddress_.v6.sin6_port = htons(static_cast<uint16_t>(port_));
        std::memcpy(&socketAddress_.v6.sin6_addr, address_.ipv6().data(), sizeof socketAddress_.v6.sin6_addr);
        if (inet_ntop(AF_INET6, &socketAddress_.v6.sin6_addr, text, sizeof text) == nullptr) {
            AGG_LOG(aggsvc_log::kWarning)
                .put("ipfix:Failed to convert IP6 %s, port %u: %s", text, port_, strerror(errno));
        }
        // The connect below and later sends take the address length from this flag.
        ipv6_ = true;
    }
    {
        // The block releases the mutex before SetStackOption, which locks it again through
        // GetAddressText.
        Locks::ScopedLock lock(mutex_);
        addressText_ = text;
    }
    AGG_LOG(aggsvc_log::kInfo).put("ipfix:Collector created for %s:%u, socket: %d", text, port_, socket_);
    if (socket_ < 0) {
        AGG_LOG(aggsvc_log::kWarning).put("ipfix:Failed to open socket for %s:%u", text, port_);
        return;
    }
    // The stack is chosen before connect, so that the connection is made on the ops stack and not
    // on the default one.
    if (SetStackOption() < 0) {
        AGG_LOG(aggsvc_log::kWarning).put("ipfix:Failed to set socket options for socket %d", socket_);
        // Leaves socket_ at -1, so the collector counts as one without a socket and a later stack
        // poll pass can try again.
        CloseSocket();
        return;
    }
    // Connected, the socket hears the collector's port-unreachable replies: a collector that is down fails the
    // next send instead of swallowing data it could not decode without the templates it missed.
    socklen_t addressLength = ipv6_ ? sizeof socketAddress_.v6 : sizeof socketAddress_.v4;
    if (connect(socket_, reinterpret_cast<const sockaddr*>(&socketAddress_), addressLength) != 0) {
        AGG_LOG(aggsvc_log::kWarning)
            .put("ipfix:Failed to connect socket %d to %s:%u: %s", socket_, text, port_, strerror(errno));
        CloseSocket();
    }
}

int CTarnIpfixCollector::SetStackOption() {
    std::string text = GetAddressText();
    int result =
        netstack::SetSockOpt(socket_, netstack::kStackOptionLevel, netstack::kStackOption, kOpsStack, sizeof kOpsStack);
    if (result < 0) {
        AGG_LOG(aggsvc_log::kWarning).put("ipfix:Ops stack is not created(?)  %s:%u, retry", text.c_str(), port_);
        return result;
    }
    AGG_LOG(aggsvc_log::kInfo).put("ipfix:Stack option set for socket   %s:%u ", text.c_str(), port_);
    int size = kSendBufferSize;
    // The larger send buffer is an improvement and not a condition: if it cannot be set, the
    // failure is logged and the method still reports success.
    int buffer = setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    AGG_LOG(aggsvc_log::kInfo)
        .put("ipfix:Stack option %s set on thread %d ", buffer == 0 ? "Successfully" : "Failed to",
             static_cast<int>(syscall(SYS_gettid)));
    return 0;
}

void CTarnIpfixCollector::CloseSocket() {
    if (socket_ >= 0) close(socket_);
    // Makes a repeated close harmless, and makes Send fail with EBADF instead of using a
    // descriptor number that the system may have given to another file.
    socket_ = -1;
}

int CTarnIpfixCollector::Send(const unsigned char* message, int length) {
    // Only requests the ruleset and does not wait for it, so the first messages may be sent before
    // the rule is in place.
    if (!ruleset_->installed && !ruleset_->installing) EnableFirewallRuleset();
    socklen_t addressLength = ipv6_ ? sizeof socketAddress_.v6 : sizeof socketAddress_.v4;
    ssize_t sent = -1;
    if (socket_ >= 0) {
        sent = sendto(socket_, message, static_cast<size_t>(length), 0,
                      reinterpret_cast<const sockaddr*>(&socketAddress_), addressLength);
    } else {
        errno = EBADF;
    }
    if (sent < 0) {
        // Saved at once, because fetching the address text and logging may change errno.
        int failure = errno;
        std::string text = GetAddressText();
        AGG_LOG(aggsvc_log::kWarning)
            .put("ipfix:Failed to send to %s for msg(len=%d), error: %s", text.c_str(), length, strerror(failure));
        sendErrors_.fetch_add(1, std::memory_order_relaxed);
        return -1;
    }
    // The full length is counted, since a UDP datagram is sent whole or not at all.
    bytesSent_.fetch_add(static_cast<uint64_t>(length), std::memory_order_relaxed);
    return 0;
}

void CTarnIpfixCollector::EnableFirewallRuleset() {
    // Set before the job is posted rather than inside it, so that sends made while the job waits
    // in the queue do not post another.
    ruleset_->installing = true;
    // The lambda holds its own reference to the ruleset, so the collector may be destroyed before
    // the job runs.
    HostFirewallQueue().Post([ruleset = ruleset_] {
        ruleset->Install();
        ruleset->installing = false;
    });
}

void CTarnIpfixCollector::DisableFirewallRuleset() {
    // Queued after any installation, so it sees that installation's result.
    HostFirewallQueue().Post([ruleset = ruleset_] { ruleset->Remove(); });
}

bool CTarnIpfixCollector::IsRulesetInstalled() const { return ruleset_->installed; }

// A domain not in the set needs the template, so a new collector needs one for every domain.
// Unlike the sequence numbers, the set is used without mutex_, so callers must not touch it from
// several threads at once.
bool CTarnIpfixCollector::NeedsTemplate(uint32_t observationDomainId) const {
    return templateDomains_.count(observationDomainId) == 0;
}

// Passing false drops the domain, so that NeedsTemplate asks for the template again. Repeating
// either call changes nothing.
void CTarnIpfixCollector::SetTemplateDelivered(uint32_t observationDomainId, bool delivered) {
    if (delivered) {
        templateDomains_.insert(observationDomainId);
    } else {
        templateDomains_.erase(observationDomainId);
    }
}

// Compares port and address. When both sides have an IPv4 address, any IPv6 address is ignored,
// which matches the choice made in createSocket.
bool CTarnIpfixCollector::IsSameCollector(const CTarnIpfixCollector& other) const {
    if (port_ != other.port_ || address_.has_ipv4() != other.address_.has_ipv4()) return false;
    if (address_.has_ipv4()) return address_.ipv4() == other.address_.ipv4();
    if (address_.has_ipv6() != other.address_.has_ipv6()) return false;
    return address_.ipv6() == other.address_.ipv6();
}

// A domain without an entry reads as 0, and the lookup does not add one.
uint32_t CTarnIpfixCollector::GetSequenceNumber(uint32_t observationDomainId) const {
    Locks::ScopedLock lock(mutex_);
    auto it = sequenceNumbers_.find(observationDomainId);
    return it == sequenceNumbers_.end() ? 0 : it->second;
}

// Gives the number of the first domain in the container, which is the collector's number just as
// long as it serves a single domain.
uint32_t CTarnIpfixCollector::GetSequenceNumber() const {
    Locks::ScopedLock lock(mutex_);
    return sequenceNumbers_.empty() ? 0 : sequenceNumbers_.begin()->second;
}

// Counts records and not messages: after advances by 10 and 5 the domain stands at 15. The first
// advance for a domain starts from 0.
void CTarnIpfixCollector::AdvanceSequenceNumber(uint32_t observationDomainId, uint32_t records) {
    Locks::ScopedLock lock(mutex_);
    sequenceNumbers_[observationDomainId] += records;
}

std::string CTarnIpfixCollector::GetAddressText() const {
    Locks::ScopedLock lock(mutex_);
    return addressText_;
}

}  // namespace pyr::ipfix
