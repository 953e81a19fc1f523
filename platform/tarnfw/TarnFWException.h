#pragma once

#include <exception>
#include <string>

namespace TarnFirewall {

// The firewall user library's error: a text and a code.
class CTarnFWException : public std::exception {
public:
    CTarnFWException(int code, std::string text) : code_(code), text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }
    int retcode() const noexcept { return code_; }

private:
    int code_;
    std::string text_;
};

}  // namespace TarnFirewall
