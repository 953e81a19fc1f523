/*
 * Gives two IPFIX failures their message and errno code, which handlers read through the base
 * class's what() and retcode().
 */
#include "platform/tarnfw/TarnIpfixExceptions.h"

#include <cerrno>

namespace TarnFirewall {

CIpfixPacketFullException::CIpfixPacketFullException() : CTarnFWException("IPFIX packet is full", ENOSPC) {}

CUnknownIpfixTemplateTypeException::CUnknownIpfixTemplateTypeException(int type)
    : CTarnFWException("Unknown IPFIX template type " + std::to_string(type), EINVAL) {}

}  // namespace TarnFirewall
