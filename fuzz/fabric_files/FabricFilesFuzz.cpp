// The fabric vertical's files as the host leaves them: the first byte picks the file, the rest is its content.

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/support/Check.h"
#include "fuzz/support/HostRoot.h"
#include "verticals/node/FabricVerticalImpl.h"

// Writes the input's remaining bytes to one of four host files, chosen by the first byte modulo 4,
// and then runs the FabricVerticalImpl reader for that file. The file has to be written before the
// reader is called, as the reader gets no content passed to it. Each case compares the result with
// the same bytes held in memory.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string content(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0: {
            pyr::fuzz::WriteHostFile("/etc/quorin/pyr-qlmt/software_status", content);
            FabricVerticalImpl vertical("FabricStats");
            quorin::pyr::agg_service::SoftwareStatusMsg msg;
            vertical.FillSoftwareStatus(msg);
            int32_t expected = -1;
            // Content shorter than four bytes replaces only the leading bytes of -1: on a
            // little-endian host the single byte 05 gives 0xFFFFFF05, and an empty file leaves -1.
            std::memcpy(&expected, content.data(), content.size() < 4 ? content.size() : 4);
            PYR_FUZZ_CHECK(msg.host_software_status() == expected);
            break;
        }
        case 1: {
            pyr::fuzz::WriteHostFile("/etc/pyr_issue", content);
            bool manager = FabricVerticalImpl::IsManagerNode();
            PYR_FUZZ_CHECK(!manager || content.find("node-type") != std::string::npos);
            break;
        }
        case 2: {
            pyr::fuzz::WriteHostFile("/common/configs/serial_number", content);
            std::string uuid = FabricVerticalImpl::ReadManagerNodeUuid();
            // An empty uuid passes both tests, since find locates an empty string at 0.
            PYR_FUZZ_CHECK(uuid.find('\n') == std::string::npos && content.find(uuid) != std::string::npos);
            quorin::pyr::UuidMsg msg;
            UuidStringToUuidMsg(uuid, msg);
            // Both halves must be set whatever text was read, even an empty uuid.
            PYR_FUZZ_CHECK(msg.has_hi() && msg.has_lo());
            break;
        }
        case 3: {
            pyr::fuzz::WriteHostFile("/etc/quorin/pyr/host-cfg.xml", content);
            std::string uuid = FabricVerticalImpl::ReadHostNodeUuid();
            PYR_FUZZ_CHECK(uuid.empty() || content.find("uuid") != std::string::npos);
            break;
        }
    }
    return 0;
}
