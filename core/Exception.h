#pragma once

#include <string>

// The process core's exception: a message and the error number of the failed call (0 when there is none).
// It has no what(); catchers read the message field.
class Exception {
public:
    Exception(const std::string& message, int code) : message(message), code(code) {}
    virtual ~Exception() = default;

    std::string message;
    int code;
};
