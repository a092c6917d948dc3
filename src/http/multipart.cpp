/*
 * Builds the text that surrounds the bytes of a one-file form upload. The constructor formats the
 * boundary into a head that opens the part and a tail that closes the form, while the content
 * stays a view, so the caller's bytes must outlive the form.
 */
#include "http/multipart.hpp"

#include <array>
#include <random>

#include <fmt/format.h>

namespace orrisdune::http {

std::string escape_file_name(std::string_view file_name) {
    std::string out;
    out.reserve(file_name.size());
    for (const char c : file_name) {
        if (c == '\\' || c == '"' || c == '\r' || c == '\n')
            out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// Each of the four 32-bit words is padded to eight hex digits, so the length is 33 characters
// whatever the device yields.
std::string random_boundary() {
    std::random_device device;
    std::array<std::uint32_t, 4> words{};
    for (auto& word : words)
        word = device();
    return fmt::format("{:08x}{:08x}-{:08x}{:08x}", words[0], words[1], words[2], words[3]);
}

SinglePartForm::SinglePartForm(std::string_view name, std::string_view file_name,
                               std::span<const std::uint8_t> content)
    : SinglePartForm(name, file_name, content, random_boundary()) {}

// Members are initialised in the order the class declares them: boundary_ must stay declared
// before head_ and tail_, which are formatted from it.
SinglePartForm::SinglePartForm(std::string_view name, std::string_view file_name,
                               std::span<const std::uint8_t> content, std::string boundary)
    : boundary_(std::move(boundary))
    , head_(fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"; "
                        "filename=\"{}\"\r\n\r\n",
                        boundary_, name, escape_file_name(file_name)))
    , content_(content)
    , tail_(fmt::format("\r\n--{}--\r\n", boundary_)) {}

std::string SinglePartForm::content_type() const {
    return fmt::format("multipart/form-data; boundary={}", boundary_);
}

} // namespace orrisdune::http
