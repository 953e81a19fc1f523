/*
 * Answers two questions about a simulated switch's tunnels: which BFD sessions it has, and which
 * qrk-NIC reaches a given tunnel endpoint. Both getters take the current state, return a scripted
 * fault first, check their arguments, find the switch by alias and fill heap memory at fixed
 * offsets. The session table is a header with a separate entry array and needs its release
 * function, while the qrk-NIC record is a single block.
 */
#include "platform/ovl2/Ovl2QrkTunnels.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/RecordBytes.h"
#include "platform/sim/SimHost.h"

namespace {

using pyr::sim::BfdSession;
using pyr::sim::SwitchingState;

std::shared_ptr<const SwitchingState> Switching() { return pyr::sim::SimHost::Instance().Switching(); }

// Sets errno and hands back the result, so each error path is one return statement.
int Fail(int result, int error) {
    errno = error;
    return result;
}

void PutSession(uint8_t* entry, const BfdSession& session) {
    // The entry array comes from malloc, so the gaps at bytes 8 to 15, 18 to 40 and 50 to 52 would
    // otherwise hold leftover heap data.
    std::memset(entry, 0, OVL2QRK_BFD_ENTRY_SIZE);
    pyr::StoreField<uint16_t>(entry + 0, session.localState);
    pyr::StoreField<uint16_t>(entry + 2, session.remoteState);
    pyr::StoreField<uint16_t>(entry + 4, session.localDiagnostic);
    pyr::StoreField<uint16_t>(entry + 6, session.remoteDiagnostic);
    entry[16] = session.stateUnknown;
    entry[17] = session.flag;
    pyr::StoreField<uint64_t>(entry + 41, session.value);
    entry[49] = session.tunnelType;
    std::memcpy(entry + 53, session.remote, 16);
    std::memcpy(entry + 69, session.local, 16);
    entry[85] = session.family;
}

// Tunnel type 1 is tested against the overlay bit and every other type against the EVPN bit: flags
// 3 lists all sessions, flags 0 none.
bool Listed(const BfdSession& session, uint32_t flags) {
    return (flags & (session.tunnelType == 1 ? OVL2QRK_BFD_OVERLAY : OVL2QRK_BFD_EVPN)) != 0;
}

}  // namespace

extern "C" {

int OVL2QRK_GetBFDTable(const char* switchName, BfdSessionTable** table, uint32_t flags) {
    std::shared_ptr<const SwitchingState> state = Switching();
    if (int result = state->LibraryFault("OVL2QRK_GetBFDTable")) {
        return Fail(result, EIO);
    }
    if (switchName == nullptr || table == nullptr) {
        return Fail(-1, EINVAL);
    }
    const pyr::sim::DistributedSwitch* dvs = state->FindSwitchByAlias(switchName);
    if (dvs == nullptr) {
        return Fail(-1, ENOENT);
    }
    // The first pass only counts, to size the array. The second must use the same test on the same
    // state, or it would write past the end or leave entries unfilled.
    size_t count = 0;
    for (const BfdSession& session : dvs->bfdSessions) {
        count += Listed(session, flags) ? 1 : 0;
    }
    auto* result = static_cast<BfdSessionTable*>(std::calloc(1, sizeof(BfdSessionTable)));
    // The added byte keeps the size above zero for an empty table; three sessions ask for 3 * 86 +
    // 1 = 259 bytes.
    auto* entries = static_cast<uint8_t*>(std::malloc(count * OVL2QRK_BFD_ENTRY_SIZE + 1));
    if (result == nullptr || entries == nullptr) {
        std::free(result);
        std::free(entries);
        return Fail(-1, ENOMEM);
    }
    size_t i = 0;
    for (const BfdSession& session : dvs->bfdSessions) {
        if (Listed(session, flags)) {
            PutSession(entries + i++ * OVL2QRK_BFD_ENTRY_SIZE, session);
        }
    }
    result->numSessions = static_cast<uint32_t>(count);
    result->sessions = entries;
    *table = result;
    return 0;
}

void OVL2QRK_ReleaseBFDTable(BfdSessionTable* table) {
    if (table != nullptr) {
        std::free(table->sessions);
        std::free(table);
    }
}

int OVL2QRK_GetQrknic(const char* switchName, const uint8_t* /*mac*/, uint32_t /*vni*/, uint32_t ipv4,
                      const uint8_t* ipv6, void** record) {
    std::shared_ptr<const SwitchingState> state = Switching();
    if (int result = state->LibraryFault("OVL2QRK_GetQrknic")) {
        return Fail(result, EIO);
    }
    if (switchName == nullptr || record == nullptr) {
        return Fail(-1, EINVAL);
    }
    const pyr::sim::DistributedSwitch* dvs = state->FindSwitchByAlias(switchName);
    if (dvs == nullptr) {
        return Fail(-1, ENOENT);
    }
    std::string key = ipv6 != nullptr ? std::string(reinterpret_cast<const char*>(ipv6), 16)
                                      : std::string(reinterpret_cast<const char*>(&ipv4), 4);
    auto it = dvs->qrknics.find(key);
    if (it == dvs->qrknics.end()) {
        return Fail(-1, ENOENT);
    }
    // Zeroed, so a name shorter than 16 bytes ends in NUL and the bytes before the name read as 0.
    auto* block = static_cast<uint8_t*>(std::calloc(1, OVL2QRK_QRKNIC_RECORD_SIZE));
    if (block == nullptr) {
        return Fail(-1, ENOMEM);
    }
    // A name of the field's full width has no terminator, as the module writes it.
    std::memcpy(block + OVL2QRK_QRKNIC_NAME_OFFSET, it->second.data(),
                std::min(it->second.size(), OVL2QRK_QRKNIC_NAME_SIZE));
    *record = block;
    return 0;
}
}
