#pragma once

#include <string>

namespace pyr {

// The error of a core operation: the failed call's name (or a state message) and its error number, or 0.
// It deliberately has no base class; catchers read `message`.
class Exception {
public:
    Exception(const std::string& message, int code) : message(message), code(code) {}
    virtual ~Exception() = default;

    std::string message;
    int code;
};

}  // namespace pyr
