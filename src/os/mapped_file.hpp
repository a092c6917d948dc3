#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <tl/expected.hpp>

#include "os/fd.hpp"
#include "os/file.hpp"

namespace orrisdune::os {

// A regular file's bytes mapped read-only instead of read into memory: fresh
// memory costs the kernel a zeroed page for every 4 KiB, and a photo of tens of
// megabytes already in the page cache is then read in a fraction of the time.
//
// A mapped file that is cut short, or cannot be read, while it is mapped faults on
// the pages it lost (SIGBUS). Those pages read as zeros instead, and damaged() says
// so: what was decoded from them is not the file's. A fault anywhere else is
// handled as it would be without this. The bytes may also change under the mapping
// if the file is written to meanwhile: only a reader that checks every value it
// reads against the bounds it works within, whatever the bytes, may take them.
class MappedFile {
public:
    // The file from its start; none (an empty answer) if it is not a regular file
    // or is empty, which is then read as usual. A file larger than `most` is refused
    // with EFBIG, as read_whole_file refuses it.
    static tl::expected<std::optional<MappedFile>, ReadFailure>
    map(const Fd& file, std::optional<std::uint64_t> most = std::nullopt);

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
    // Whether pages of the file went while it was mapped.
    bool damaged() const;

private:
    MappedFile(const std::uint8_t* data, std::size_t size, std::size_t length, int slot)
        : data_(data)
        , size_(size)
        , length_(length)
        , slot_(slot) {}
    void release();

    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t length_ = 0; // whole pages
    int slot_ = -1;
};

} // namespace orrisdune::os
