#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orrisdune::shell {

// One page file built into the program, Brotli-compressed at build time.
struct PageFile {
    std::string_view path; // absolute: "/index.html"
    std::string_view compressed;
    std::size_t size; // uncompressed
};

// The table made by the build (sorted by path).
std::span<const PageFile> page_files();

const PageFile* find_page_file(std::span<const PageFile> files, std::string_view path);

// The file's bytes, or nothing when the stored data is damaged.
std::optional<std::string> decompress(const PageFile& file);

// The content type for a path, by its extension (letter case ignored).
std::string_view content_type_for(std::string_view path);

} // namespace orrisdune::shell
