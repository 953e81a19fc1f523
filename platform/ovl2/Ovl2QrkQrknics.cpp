/*
 * Copies the names and state numbers of a simulated switch's qrk-NICs into a packed table, and
 * frees such a table again. The table is two heap blocks, the 9-byte record and the entry array it
 * points to, so it must go back through the release function.
 */
#include "platform/ovl2/Ovl2QrkQrknics.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/base/RecordBytes.h"
#include "platform/sim/SimHost.h"

extern "C" {

int OVL2QRK_GetAllQrknicFSMState(const char* switchName, void** table) {
    std::shared_ptr<const pyr::sim::SwitchingState> state = pyr::sim::SimHost::Instance().Switching();
    if (int result = state->LibraryFault("OVL2QRK_GetAllQrknicFSMState")) {
        errno = EIO;
        return result;
    }
    if (switchName == nullptr || table == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const pyr::sim::DistributedSwitch* dvs = state->FindSwitchByAlias(switchName);
    if (dvs == nullptr) {
        errno = ENOENT;
        return -1;
    }
    // The count is stored in one byte, so entries past 255 are dropped.
    size_t count = std::min<size_t>(dvs->qrknicStates.size(), 255);
    auto* record = static_cast<uint8_t*>(std::calloc(1, OVL2QRK_QRK_TABLE_SIZE));
    // The extra entry keeps the size above zero when there are no qrk-NICs.
    auto* entries = static_cast<uint8_t*>(std::calloc(count + 1, OVL2QRK_QRK_ENTRY_SIZE));
    if (record == nullptr || entries == nullptr) {
        std::free(record);
        std::free(entries);
        errno = ENOMEM;
        return -1;
    }
    for (size_t i = 0; i < count; ++i) {
        uint8_t* entry = entries + i * OVL2QRK_QRK_ENTRY_SIZE;
        const auto& [name, fsmState] = dvs->qrknicStates[i];
        // Copying at most 15 bytes leaves the zeroed sixteenth as terminator.
        std::memcpy(entry, name.data(), std::min<size_t>(name.size(), 15));
        pyr::StoreField<int32_t>(entry + OVL2QRK_QRK_STATE_OFFSET, fsmState);
    }
    record[0] = static_cast<uint8_t>(count);
    pyr::StoreField<uint8_t*>(record + 1, entries);
    *table = record;
    return 0;
}

void OVL2QRK_ReleaseQRKTable(void* table) {
    if (table == nullptr) {
        return;
    }
    auto* record = static_cast<uint8_t*>(table);
    // The entries' address must be read before the record holding it is freed.
    std::free(pyr::LoadField<uint8_t*>(record + 1));
    std::free(record);
}
}
