/*
 * Serves the firewall module's commands from the firewall section of the simulated host.
 * TarnDevice::Ioctl wraps the caller's header in a short-lived Request, whose Run checks it and
 * picks a handler that writes the reply into the caller's memory. The firewall state is only read;
 * rule requests and sampling settings are recorded through UpdateFirewallWrites. Faults are looked
 * up by command and step, and either end the call with an errno or supply a status. A caller must
 * therefore check both the return value and the status, which command 15 puts in its payload and
 * the others in the header.
 */
#include "platform/kdev/TarnDevice.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/kdev/DeviceBytes.h"
#include "platform/sim/SimHost.h"

namespace pyr::kdev {
namespace {

using sim::FirewallFaults;
using sim::FirewallFilter;
using sim::FirewallState;

constexpr size_t kFilterRecordSize = 941;
// Bytes of a flow record beyond this size are counted as its attributes.
constexpr size_t kFlowFixedSize = 294;
constexpr size_t kFlowReplyPreamble = 102;
// The room a request must bring for each rule it asks for; the reply itself uses 68 of these
// bytes, a 4-byte id and a 64-byte entry.
constexpr size_t kRuleBytes = 1424;

using bytes::Load;
using bytes::Store;

// Stops at the first zero byte or at the width, so a field filled to its end needs no terminator.
std::string Text(const uint8_t* at, size_t width) {
    const char* text = reinterpret_cast<const char*>(at);
    return std::string(text, strnlen(text, width));
}

std::string FilterModule(const FirewallFilter& filter) {
    // The module name lies at 204 and is 100 bytes wide, so a record under 304 bytes does not hold
    // all of it and yields an empty name.
    if (filter.record.size() < 304) {
        return std::string();
    }
    return Text(reinterpret_cast<const uint8_t*>(filter.record.data()) + 204, 100);
}

// The filter named in a request: its name within 64 characters, its module within moduleWidth.
const FirewallFilter* FindFilter(const FirewallState& state, const std::string& name, const std::string& module,
                                 size_t moduleWidth) {
    // The host's names are cut to the width of the request's fields before comparing, so a
    // 70-character filter name is found by its first 64 characters. The first match wins.
    for (const FirewallFilter& filter : state.filters) {
        if (filter.Name().substr(0, 64) == name && FilterModule(filter).substr(0, moduleWidth) == module) {
            return &filter;
        }
    }
    return nullptr;
}

template <typename Map>
auto Fault(const Map& faults, uint32_t command, uint32_t step) -> typename Map::mapped_type {
    // A fault set for the exact step comes first, then one set for step 0, which covers the whole
    // command: for command 22, operation 2, the keys tried are {22, 2} and {22, 0}. Without either
    // the result is zero, meaning no fault.
    auto it = faults.find({command, step});
    if (it == faults.end()) {
        it = faults.find({command, 0});
    }
    return it == faults.end() ? typename Map::mapped_type() : it->second;
}

using bytes::Fail;

// One call in progress. It holds a reference to the state and a pointer to the caller's header, so
// it must not outlive either; data_ is set by Run before a handler uses it.
class Request {
public:
    Request(const FirewallState& state, uint8_t* header) : state_(state), header_(header) {}

    int Run(unsigned long request) {
        uint32_t command = Load<uint32_t>(header_);
        uint32_t length = Load<uint32_t>(header_ + 8);
        data_ = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(Load<uint64_t>(header_ + 12)));
        if (command != request) {
            return Fail(EINVAL);
        }
        if (data_ == nullptr) {
            return Fail(EFAULT);
        }
        // The handlers called with a fixed length read fixed offsets without checking again, so
        // the length must match exactly. For 21, the output address at 112 ends at byte 120.
        switch (command) {
            case 20:
            case 21:
                return length == 120 ? Filters(command) : Fail(EINVAL);
            case 22:
                return length == 335 ? Flows() : Fail(EINVAL);
            case 15:
                return length == 112 ? Rules() : Fail(EINVAL);
            case 47:
                return length == 40 ? Sampling() : Fail(EINVAL);
            case 29:
            case 37: {
                int result = 0;
                uint32_t status = 0;
                // No length is checked here because the two reply functions check it themselves.
                // An injected status does not stop the reply from being filled in.
                if (Faulted(command, 0, &result, &status)) {
                    return result;
                }
                SetStatus(status);
                return command == 29 ? TarnCpuReply(state_, header_, data_, length)
                                     : TarnSessionReply(state_, header_, data_, length);
            }
            default:
                return Fail(ENOTTY);
        }
    }

private:
    // The fault of a step: an errno ends the call, a status is written back and the call goes on.
    bool Faulted(uint32_t command, uint32_t step, int* result, uint32_t* status) {
        // Sets the result only when it returns true and the status only when it returns false, so
        // callers read the one that belongs to the outcome.
        if (int error = Fault(state_.faults.ioctlErrno, command, step)) {
            *result = Fail(error);
            return true;
        }
        *status = Fault(state_.faults.status, command, step);
        return false;
    }

    void SetStatus(uint32_t status) { Store<uint32_t>(header_ + 4, status); }

    int Filters(uint32_t command) {
        int result = 0;
        uint32_t status = 0;
        if (Faulted(command, 0, &result, &status)) {
            return result;
        }
        std::string module = Text(data_, 100);
        uint32_t count = 0;
        // Command 20 only counts the module's filters; 21 also needs the buffer size at 104 and
        // its address at 112.
        if (command == 20) {
            for (const FirewallFilter& filter : state_.filters) {
                count += FilterModule(filter) == module ? 1 : 0;
            }
        } else {
            uint32_t size = Load<uint32_t>(data_ + 104);
            auto* out = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(Load<uint64_t>(data_ + 112)));
            if (out == nullptr) {
                return Fail(EFAULT);
            }
            for (const FirewallFilter& filter : state_.filters) {
                // The count is also the index of the next free slot. With a size of 2000, two
                // records fit (1882 bytes) and a third would need 2823, so the count stays at 2
                // and the remaining filters are passed over.
                if (FilterModule(filter) != module || (count + 1) * kFilterRecordSize > size) {
                    continue;
                }
                // Clearing first pads a short record with zeros; a longer one is cut at 941 bytes.
                std::memset(out + count * kFilterRecordSize, 0, kFilterRecordSize);
                std::memcpy(out + count * kFilterRecordSize, filter.record.data(),
                            std::min(filter.record.size(), kFilterRecordSize));
                ++count;
            }
            // Added after the copying, so the reported count can exceed the records in the buffer.
            count += state_.faults.extraFilters;
        }
        Store<uint32_t>(data_ + 100, count);
        SetStatus(status);
        return 0;
    }

    int Flows() {
        // The operation byte is also the fault step, so counting and copying can be made to fail
        // separately.
        uint8_t operation = data_[200];
        int result = 0;
        uint32_t status = 0;
        if (Faulted(22, operation, &result, &status)) {
            return result;
        }
        SetStatus(status);
        const FirewallFilter* filter = FindFilter(state_, Text(data_ + 100, 64), Text(data_, 100), 100);
        if (filter == nullptr) {
            // An unknown filter is reported through the status while the call returns 0; an
            // injected status takes precedence over ENOENT.
            SetStatus(status != 0 ? status : ENOENT);
            return 0;
        }
        // Three 16-byte group slots: the flow count at 0, the attribute bytes at 8 and the record
        // bytes at 12.
        uint8_t* groups = data_ + 217;
        if (operation == 1) {
            uint32_t counts[3] = {0, 0, 0}, attributes[3] = {0, 0, 0}, bytes[3] = {0, 0, 0};
            // A flow's group is used as an index, so it must be 0 to 2. A 300-byte record adds 1
            // to its group's count, 6 to the attributes and 300 to the bytes.
            for (const sim::FirewallFlow& flow : filter->flows) {
                counts[flow.group] += 1;
                attributes[flow.group] += flow.record.size() > kFlowFixedSize
                                              ? static_cast<uint32_t>(flow.record.size() - kFlowFixedSize)
                                              : 0;
                bytes[flow.group] += static_cast<uint32_t>(flow.record.size());
            }
            for (int g = 0; g < 3; ++g) {
                Store<uint32_t>(groups + 16 * g, counts[g]);
                Store<uint32_t>(groups + 16 * g + 8, attributes[g]);
                // A nonzero claimedGroupBytes replaces the byte total of all three groups, even
                // empty ones.
                Store<uint32_t>(groups + 16 * g + 12,
                                state_.faults.claimedGroupBytes != 0 ? state_.faults.claimedGroupBytes : bytes[g]);
            }
            return 0;
        }
        if (operation != 2) {
            return Fail(EINVAL);
        }
        uint32_t size = Load<uint32_t>(data_ + 205);
        auto* out = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(Load<uint64_t>(data_ + 209)));
        if (out == nullptr) {
            return Fail(EFAULT);
        }
        // The preamble counts against the caller's size but is not written; records start right
        // behind it.
        size_t offset = kFlowReplyPreamble;
        bool extraGiven = false;
        for (int g = 0; g < 3; ++g) {
            // A nonzero count only selects the group; its value does not limit how many flows are
            // copied.
            if (Load<uint32_t>(groups + 16 * g) == 0) {
                continue;  // a group the caller left out
            }
            uint32_t copied = 0, copiedBytes = 0;
            for (const sim::FirewallFlow& flow : filter->flows) {
                // A record that does not fit is skipped, yet a shorter one after it may still go
                // in. With a size of 1000 and records of 600, 400 and 296 bytes, the first ends at
                // 702, the second would end at 1102, and the third ends at 998.
                if (flow.group != g || offset + flow.record.size() > size) {
                    continue;
                }
                std::memcpy(out + offset, flow.record.data(), flow.record.size());
                offset += flow.record.size();
                copiedBytes += static_cast<uint32_t>(flow.record.size());
                ++copied;
            }
            // The surplus goes to the first selected group only, and its byte total stays that of
            // the records really copied.
            if (!extraGiven) {
                copied += state_.faults.extraFlows;
                extraGiven = true;
            }
            Store<uint32_t>(groups + 16 * g, copied);
            Store<uint32_t>(groups + 16 * g + 12, copiedBytes);
        }
        return 0;
    }

    int Rules() {
        uint32_t requestLength = Load<uint32_t>(data_ + 100);
        auto* buffer = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(Load<uint64_t>(data_ + 104)));
        if (buffer == nullptr) {
            return Fail(EFAULT);
        }
        // The length inside the TARN head leaves out the head's own 20 bytes: a 128-byte request
        // must say 108. The minimum of 32 leaves 12 payload bytes, enough for the status written
        // at payload offset 8.
        if (requestLength < 32 || std::memcmp(buffer, "TARN", 4) != 0 ||
            Load<uint32_t>(buffer + 4) != requestLength - 20) {
            return Fail(EINVAL);
        }
        uint8_t* payload = buffer + 20;
        uint32_t payloadLength = requestLength - 20;
        uint16_t operation = Load<uint16_t>(payload + 4);
        int result = 0;
        uint32_t status = 0;
        if (Faulted(15, operation, &result, &status)) {
            return result;
        }
        // The header status is cleared whatever happens next, because this command's outcome goes
        // into the payload. An injected status skips the reply and leaves the other payload fields
        // as sent.
        SetStatus(0);
        const FirewallFilter* filter = FindFilter(state_, Text(data_, 64), Text(data_ + 64, 32), 32);
        if (status == 0) {
            status = filter == nullptr ? ENOENT : Reply(*filter, operation, payload, payloadLength);
        }
        Store<uint32_t>(payload + 8, status);
        return 0;
    }

    static const sim::FirewallRuleset* FindRuleset(const FirewallFilter& filter, const uint8_t* identity) {
        for (const sim::FirewallRuleset& ruleset : filter.rulesets) {
            // Both sides are compared as 64 bytes padded with zeros, so identities may contain
            // zero bytes; a longer one counts by its first 64.
            uint8_t padded[64] = {};
            std::memcpy(padded, ruleset.identity.data(), std::min<size_t>(ruleset.identity.size(), 64));
            if (std::memcmp(padded, identity, 64) == 0) {
                return &ruleset;
            }
        }
        return nullptr;
    }

    // The sub-operation's reply; its status.
    uint32_t Reply(const FirewallFilter& filter, uint16_t operation, uint8_t* payload, uint32_t length) {
        // Each operation demands a payload that reaches the end of the last field it touches, such
        // as 24 + 64 = 88 for operation 2 and 80 + 4 = 84 for operation 8.
        switch (operation) {
            case 1:
                if (length < 16) {
                    return EINVAL;
                }
                Store<uint32_t>(payload + 12, static_cast<uint32_t>(filter.rulesets.size()));
                return 0;
            case 2: {
                if (length < 88) {
                    return EINVAL;
                }
                uint32_t index = Load<uint32_t>(payload + 16);
                // Indexes start at 0, so a caller can walk the rulesets upwards until it gets
                // ENOENT.
                if (index >= filter.rulesets.size()) {
                    return ENOENT;
                }
                const std::string& identity = filter.rulesets[index].identity;
                std::memset(payload + 24, 0, 64);
                std::memcpy(payload + 24, identity.data(), std::min<size_t>(identity.size(), 64));
                return 0;
            }
            case 8: {
                if (length < 84) {
                    return EINVAL;
                }
                const sim::FirewallRuleset* ruleset = FindRuleset(filter, payload + 12);
                if (ruleset == nullptr) {
                    return ENOENT;
                }
                // The 64-byte identity at 12 ends at 76, where the low three bits of the next byte
                // select the rule type.
                uint8_t type = payload[76] & 7;
                uint32_t count = 0;
                for (const sim::FirewallRule& rule : ruleset->rules) {
                    count += rule.type == type ? 1 : 0;
                }
                Store<uint32_t>(payload + 80, count);
                return 0;
            }
            case 11:
                return ReplyRules(filter, payload, length);
            default:
                return EINVAL;
        }
    }

    uint32_t ReplyRules(const FirewallFilter& filter, uint8_t* payload, uint32_t length) {
        if (length < 108) {
            return EINVAL;
        }
        const sim::FirewallRuleset* ruleset = FindRuleset(filter, payload + 12);
        if (ruleset == nullptr) {
            return ENOENT;
        }
        uint32_t n = Load<uint32_t>(payload + 76);
        uint32_t start = Load<uint32_t>(payload + 80);
        uint8_t type = payload[86] & 7;
        // Recorded before the room check, so a chunk refused below is noted too. Adding 20 turns
        // the payload length back into the full request length.
        sim::SimHost::Instance().UpdateFirewallWrites([&](sim::FirewallWrites& writes) {
            writes.ruleChunks.push_back({n, start, length + 20});
        });
        // Computed in 64 bits so that a large n cannot wrap and pass. Two rules need 2 * 1424 +
        // 108 = 2956 bytes.
        if (static_cast<uint64_t>(n) * kRuleBytes + 108 > length) {
            return EINVAL;
        }
        uint32_t index = 0, m = 0;
        // Placed by the number asked for, not the number found, so the caller can compute it
        // beforehand: with n = 2 the entries start at 116.
        uint8_t* entries = payload + 108 + 4 * static_cast<size_t>(n);
        for (const sim::FirewallRule& rule : ruleset->rules) {
            if (rule.type != type) {
                continue;
            }
            // The index counts only rules of the requested type and advances before the
            // comparison. With start 2, n 2 and five such rules, the third and fourth are
            // returned.
            if (index++ < start || m == n) {
                continue;
            }
            Store<uint32_t>(payload + 92 + 4 * m, rule.id);
            uint8_t* entry = entries + 64 * static_cast<size_t>(m);
            std::memset(entry, 0, 64);
            Store<uint64_t>(entry + 0, rule.hits);
            Store<uint64_t>(entry + 8, rule.sessions);
            Store<uint64_t>(entry + 16, rule.packets[0]);
            Store<uint64_t>(entry + 24, rule.packets[1]);
            Store<uint64_t>(entry + 32, rule.bytes[0]);
            Store<uint64_t>(entry + 40, rule.bytes[1]);
            ++m;
        }
        // The number of rules written goes to 88 and the number asked for back to 76; the
        // extraRules fault raises both without adding entries.
        Store<uint32_t>(payload + 88, m + state_.faults.extraRules);
        Store<uint32_t>(payload + 76, n + state_.faults.extraRules);
        return 0;
    }

    int Sampling() {
        int result = 0;
        uint32_t status = 0;
        if (Faulted(47, 0, &result, &status)) {
            return result;
        }
        // The block is kept byte for byte. An injected errno has already returned by now and
        // leaves no record, while an injected status still records the command.
        std::string block(reinterpret_cast<const char*>(data_), 40);
        sim::SimHost::Instance().UpdateFirewallWrites([&](sim::FirewallWrites& writes) {
            writes.samplingBlock = block;
            writes.samplingCommands += 1;
        });
        SetStatus(status);
        return 0;
    }

    const FirewallState& state_;
    uint8_t* header_;
    uint8_t* data_ = nullptr;
};

}  // namespace

int TarnDevice::OpenError() { return sim::SimHost::Instance().Firewall()->faults.openErrno; }

int TarnDevice::Ioctl(unsigned long request, void* arg) {
    if (arg == nullptr) {
        return Fail(EFAULT);
    }
    // This local pointer keeps the state alive while the Request refers to it.
    std::shared_ptr<const FirewallState> state = sim::SimHost::Instance().Firewall();
    return Request(*state, static_cast<uint8_t*>(arg)).Run(request);
}

}  // namespace pyr::kdev
