#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orrisdune::http {

// A multipart/form-data body (RFC 7578) with exactly one file part. The part's
// content is not copied: the body is sent as head, content, tail, so a photo is
// held in memory once.
class SinglePartForm {
public:
    SinglePartForm(std::string_view name, std::string_view file_name,
                   std::span<const std::uint8_t> content);
    SinglePartForm(std::string_view name, std::string_view file_name,
                   std::span<const std::uint8_t> content, std::string boundary);

    const std::string& boundary() const { return boundary_; }
    std::string content_type() const;
    const std::string& head() const { return head_; }
    std::span<const std::uint8_t> content() const { return content_; }
    const std::string& tail() const { return tail_; }

private:
    std::string boundary_;
    std::string head_;
    std::span<const std::uint8_t> content_;
    std::string tail_;
};

// The file name as written inside the quoted `filename` parameter: backslash,
// double quote, CR and LF each get a backslash before them; nothing else changes.
std::string escape_file_name(std::string_view file_name);

// A fresh boundary of random hex digits.
std::string random_boundary();

} // namespace orrisdune::http
