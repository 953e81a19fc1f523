#pragma once

#include <exception>
#include <string>

namespace TarnFirewall {

// What the firewall user library throws: a message and the library's return code.
class CTarnFWException : public std::exception {
public:
    CTarnFWException(std::string message, int retcode) : message_(std::move(message)), retcode_(retcode) {}
    ~CTarnFWException() override = default;
    const char* what() const noexcept override { return message_.c_str(); }
    virtual int retcode() const { return retcode_; }

private:
    std::string message_;
    int retcode_;
};

class COutOfMemoryException : public CTarnFWException {
public:
    using CTarnFWException::CTarnFWException;
};

}  // namespace TarnFirewall
