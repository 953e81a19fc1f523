#include "ipfix/TarnIpfixRecord.h"

#include <arpa/inet.h>

#include "platform/tarnfw/TarnByteOrder.h"

namespace pyr::ipfix {

void CTarnIpfixRecord::Merge(const CTarnIpfixRecord& other) {
    const IpfixRecordValues& o = other.values_;
    for (int d = 0; d < 2; ++d) {
        values_.octetDelta[d] = htonll(ntohll(values_.octetDelta[d]) + ntohll(o.octetDelta[d]));
        values_.packetDelta[d] = htonll(ntohll(values_.packetDelta[d]) + ntohll(o.packetDelta[d]));
        values_.retransmissionDelta[d] = htonl(ntohl(values_.retransmissionDelta[d]) + ntohl(o.retransmissionDelta[d]));
    }
    values_.flowStartSeconds = o.flowStartSeconds;
}

}  // namespace pyr::ipfix
