#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace pyr {

// Fields of kernel and library records, read and written at their offsets, whatever their alignment.

template <typename T>
T LoadField(const void* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

template <typename T>
void StoreField(void* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

// Fixed-width NUL-terminated text fields.

// The field's text, read within its width (a field without terminator gives width characters).
inline std::string ReadFixedText(const void* at, size_t width) {
    const char* text = static_cast<const char*>(at);
    return std::string(text, strnlen(text, width));
}

// The same text in place, for a lookup that keeps no copy.
inline std::string_view FixedTextView(const void* at, size_t width) {
    const char* text = static_cast<const char*>(at);
    return std::string_view(text, strnlen(text, width));
}

// Writes the text and its terminator, cut to width - 1 characters; the rest of the field is left as it was.
inline void WriteFixedText(void* at, size_t width, const std::string& text) {
    size_t length = text.size() < width ? text.size() : width - 1;
    std::memcpy(at, text.data(), length);
    static_cast<char*>(at)[length] = 0;
}

}  // namespace pyr
