#pragma once

#include "platform/tarnfw/TarnFWException.h"

namespace TarnFirewall {

// An IPFIX message has no room for what is being added. Code ENOSPC.
class CIpfixPacketFullException : public CTarnFWException {
public:
    CIpfixPacketFullException();
};

// An IPFIX record of a type for which the message has no template. Code EINVAL.
class CUnknownIpfixTemplateTypeException : public CTarnFWException {
public:
    explicit CUnknownIpfixTemplateTypeException(int type);
};

}  // namespace TarnFirewall
