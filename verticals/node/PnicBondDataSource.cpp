#include "verticals/node/PnicBondDataSource.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "platform/kdev/Kdev.h"
#include "platform/xsw/VsQrkSwitches.h"
#include "verticals/node/HeatmapLog.h"

namespace {

using pyr::LoadField;
using pyr::ReadFixedText;
using pyr::StoreField;

constexpr size_t kAliasPnicOffset = 116;
constexpr size_t kAliasPnicWidth = 1156 - 116;
constexpr size_t kAliasUplinkOffset = 1156;
constexpr size_t kAliasUplinkWidth = 81;
constexpr size_t kVsInfoNameOffset = 16;
constexpr size_t kVsInfoNameWidth = 128;
constexpr size_t kVsInfoIdOffset = 144;
constexpr size_t kVsInfoIdWidth = 80;
constexpr size_t kPolicyEntriesOffset = 24;
constexpr size_t kPolicyEntrySize = 81;
constexpr uint32_t kPolicySlots = 32;

struct FreeDeleter {
    void operator()(void* block) const { std::free(block); }
};
using Buffer = std::unique_ptr<uint8_t, FreeDeleter>;

// Zeroed, so that records a reply does not fill read as empty.
Buffer Allocate(size_t size) { return Buffer(static_cast<uint8_t*>(std::calloc(1, size))); }

void PutPortsetName(uint8_t* header, const char* portset) {
    std::strncpy(reinterpret_cast<char*>(header), portset, tqd::kPortsetNameSize - 1);
    header[tqd::kPortsetNameSize - 1] = 0;
}

// A count a reply claims, held to what the buffer was sized for.
uint32_t Clamp(uint32_t claimed, uint32_t allocated, const char* what, const char* operation) {
    if (claimed <= allocated) {
        return claimed;
    }
    HEATMAP_LOG(aggsvc_log::kWarning)
        .put("[Heatmap][%s] Reply claims %u %s, reading the %u allocated for", operation, claimed, what, allocated);
    return allocated;
}

}  // namespace

bool PnicBondDataSource::isAsyncSwitch(const char* portset) {
    static const char* const kName = "isAsyncSwitch";
    if (!ConnectCharDev()) {
        HEATMAP_ERROR("QEN12003").put("[Heatmap][%s] connect vswitch char device failed", kName);
        return false;
    }
    HEATMAP_LOG(aggsvc_log::kVerbose).put("[Heatmap][%s] Checking if ps %s is vswitch\n", kName, portset);
    uint8_t input[tqd::kVswitchInputSize] = {};
    PutPortsetName(input, portset);
    uint8_t output = 0;
    tqd::VswitchIoctlRequest request(input, tqd::kVswitchInputSize, &output, 1);
    if (!DoIOCTL(tqd::kVsIoCmdGetIsVswitch, request.bytes)) {
        HEATMAP_ERROR("QEN12104").put("[Heatmap][%s] Could not for VS_IOCMD_GET_IS_VSWITCH: %s", kName,
                                      std::strerror(errno));
        return false;
    }
    HEATMAP_LOG(aggsvc_log::kVerbose).put("[Heatmap][%s] Is async vs ? %u\n", kName, static_cast<unsigned>(output));
    return output != 0;
}

bool PnicBondDataSource::GetPyrUplinkAliasMap(int tqdFd, std::unordered_map<std::string, std::string>* out) {
    static const char* const kName = "GetPyrUplinkAliasMap";
    uint32_t count = 0;
    tqd::TqdIoctlRequest countRequest(&count, sizeof count);
    if (pyr::kdev::Ioctl(tqdFd, tqd::kCountUplinkAliases, countRequest.bytes) == -1) {
        HEATMAP_ERROR("QEN12104").put("[Heatmap][%s] Could not IOCTL for uplink count: %s", kName,
                                      std::strerror(errno));
        return false;
    }
    if (count == 0) {
        HEATMAP_LOG(aggsvc_log::kWarning).put("[Heatmap][%s] Uplink count is 0", kName);
        return true;
    }
    uint64_t size = uint64_t{count} * tqd::kUplinkAliasRecordSize + 4;
    if (size > std::numeric_limits<uint32_t>::max()) {
        HEATMAP_ERROR("QEN12101").put("[Heatmap][%s] get uplink list num %d size failed", kName,
                                      static_cast<int>(count));
        return false;
    }
    Buffer buffer = Allocate(size);
    if (!buffer) {
        HEATMAP_ERROR("QEN12001").put("[Heatmap][%s] malloc %d failed", kName, static_cast<int>(size));
        return false;
    }
    StoreField<uint32_t>(buffer.get(), count);
    tqd::TqdIoctlRequest listRequest(buffer.get(), static_cast<uint32_t>(size));
    if (pyr::kdev::Ioctl(tqdFd, tqd::kListUplinkAliases, listRequest.bytes) == -1) {
        HEATMAP_ERROR("QEN12104").put("[Heatmap][%s] Could not IOCTL for uplink list: %s", kName,
                                      std::strerror(errno));
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* record = buffer.get() + 4 + size_t{i} * tqd::kUplinkAliasRecordSize;
        std::string pnic = ReadFixedText(record + kAliasPnicOffset, kAliasPnicWidth);
        std::string uplink = ReadFixedText(record + kAliasUplinkOffset, kAliasUplinkWidth);
        HEATMAP_LOG(aggsvc_log::kVerbose)
            .put("[Heatmap][%s] add dvp #%s# -> alias $%s$ ", kName, uplink.c_str(), pnic.c_str());
        out->emplace(pnic, uplink);
    }
    HEATMAP_LOG(aggsvc_log::kVerbose).put("[Heatmap][%s] pyr_uplink_map size:%d", kName, static_cast<int>(out->size()));
    return true;
}

void PnicBondDataSource::GetPnicLagMap(const char* portset, int tqdFd, UplinkMap* uplinks, LagMap* lags) {
    static const char* const kName = "TQDGetPSTeam";
    uint8_t header[tqd::kTeamHeaderSize] = {};
    PutPortsetName(header, portset);
    tqd::TqdIoctlRequest countRequest(header, tqd::kTeamHeaderSize);
    if (pyr::kdev::Ioctl(tqdFd, tqd::kCountTeam, countRequest.bytes) == -1) {
        HEATMAP_ERROR("QEN12104").put("[Heatmap][%s] Could not IOCTL for team count: %s", kName,
                                      std::strerror(errno));
        return;
    }
    const uint32_t numUplinks = LoadField<uint32_t>(header + 128);
    const uint32_t numLags = LoadField<uint32_t>(header + 132);
    HEATMAP_LOG(aggsvc_log::kInfo).put("[Heatmap][%s] Got %u uplinks and %u LAGs\n", kName, numUplinks, numLags);
    const uint64_t size =
        tqd::kTeamHeaderSize + uint64_t{numUplinks} * tqd::kUplinkRecordSize + uint64_t{numLags} * tqd::kLagRecordSize;
    if (size > std::numeric_limits<uint32_t>::max()) {
        HEATMAP_ERROR("QEN12002").put("[Heatmap][%s] Bad param causing overflow", kName);
        return;
    }
    Buffer buffer = Allocate(size);
    if (!buffer) {
        HEATMAP_ERROR("QEN12001").put("[Heatmap][%s] No memory", kName);
        return;
    }
    std::memcpy(buffer.get(), header, tqd::kTeamHeaderSize);
    tqd::TqdIoctlRequest listRequest(buffer.get(), static_cast<uint32_t>(size));
    if (pyr::kdev::Ioctl(tqdFd, tqd::kListTeam, listRequest.bytes) == -1) {
        HEATMAP_ERROR("QEN12104").put("[Heatmap][%s] Could not IOCTL for team list: %s", kName,
                                      std::strerror(errno));
        return;
    }
    const uint32_t replyUplinks = LoadField<uint32_t>(buffer.get() + 128);
    const uint32_t replyLags = LoadField<uint32_t>(buffer.get() + 132);
    HEATMAP_LOG(aggsvc_log::kInfo)
        .put("[Heatmap][%s] %d pnics %d lags", kName, static_cast<int>(replyUplinks), static_cast<int>(replyLags));
    const uint32_t readUplinks = Clamp(replyUplinks, numUplinks, "uplinks", kName);
    const uint32_t readLags = Clamp(replyLags, numLags, "LAGs", kName);
    const uint8_t* record = buffer.get() + tqd::kTeamHeaderSize;
    for (uint32_t i = 0; i < readUplinks; ++i, record += tqd::kUplinkRecordSize) {
        std::string pnic = ReadFixedText(record + 4, 32);
        HEATMAP_LOG(aggsvc_log::kVerbose).put("[Heatmap][%s] Got uplink %s", "GetPnicLagMap", pnic.c_str());
        uplinks->emplace(pnic, LoadField<uint32_t>(record) == 1);
    }
    for (uint32_t i = 0; i < readLags; ++i, record += tqd::kLagRecordSize) {
        tqd::TqdLagRecord lag;
        std::memcpy(lag.bytes, record, tqd::kLagRecordSize);
        lags->emplace(lag.Name(), lag);
    }
}

void PnicBondDataSource::GetPYRTeamingMap(const char* portset, TeamingMap* teaming, std::string* teamName,
                                          uint32_t* entryCount) {
    static const char* const kName = "GetPYRTeamingMap";
    Buffer policy = Allocate(VSDVS_TEAMING_POLICY_SIZE);
    if (!policy) {
        HEATMAP_ERROR("QEN12001")
            .put("[Heatmap][%s] could not allocate memory for policy for portset %s", kName, portset);
        return;
    }
    uint8_t vsInfo[VSQRK_VS_INFO_SIZE] = {};
    if (VSQRK_GetVSInfo(portset, vsInfo) != 0) {
        HEATMAP_ERROR("QEN12003").put("[Heatmap][%s] Could not get vswitch info for portset %s", kName, portset);
        return;
    }
    const std::string switchName = ReadFixedText(vsInfo + kVsInfoNameOffset, kVsInfoNameWidth);
    const std::string switchId = ReadFixedText(vsInfo + kVsInfoIdOffset, kVsInfoIdWidth);
    if (VSDVS_GetTeamingPolicyFromDVSID(switchId.c_str(), policy.get()) != 0) {
        HEATMAP_ERROR("QEN12002").put("[Heatmap][%s] could not get teaming policy for portset %s (%s)", kName, portset,
                                      switchId.c_str());
        return;
    }
    uint64_t claimed = uint64_t{LoadField<uint32_t>(policy.get() + 16)} + LoadField<uint32_t>(policy.get() + 20);
    uint32_t n = claimed > kPolicySlots ? kPolicySlots : static_cast<uint32_t>(claimed);
    HEATMAP_LOG(aggsvc_log::kInfo).put("[Heatmap][%s] %s team has %u ports", kName, switchName.c_str(),
                                       static_cast<unsigned>(claimed));
    if (claimed > kPolicySlots) {
        HEATMAP_LOG(aggsvc_log::kWarning)
            .put("[Heatmap][%s] Teaming policy claims %llu ports, reading its %u slots", kName,
                 static_cast<unsigned long long>(claimed), kPolicySlots);
    }
    if (n == 0) {
        *entryCount = 0;
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* entry = policy.get() + kPolicyEntriesOffset + size_t{i} * kPolicyEntrySize;
        if (entry[0] == 0) {
            continue;
        }
        std::string name = ReadFixedText(entry, kPolicyEntrySize);
        HEATMAP_LOG(aggsvc_log::kInfo).put("[Heatmap][%s] teaming %d %s", kName, static_cast<int>(i), name.c_str());
        teaming->emplace(name, TeamingEntry{});
    }
    *teamName = switchName + "-team";
    *entryCount = n;
}
