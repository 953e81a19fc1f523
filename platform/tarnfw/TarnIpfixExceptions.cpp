#include "platform/tarnfw/TarnIpfixExceptions.h"

#include <cerrno>

namespace TarnFirewall {

CIpfixPacketFullException::CIpfixPacketFullException() : CTarnFWException(ENOSPC, "IPFIX packet is full") {}

CUnknownIpfixTemplateTypeException::CUnknownIpfixTemplateTypeException(int type)
    : CTarnFWException(EINVAL, "Unknown IPFIX template type " + std::to_string(type)) {}

}  // namespace TarnFirewall
