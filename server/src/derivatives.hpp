#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "storage.hpp"
#include "store.hpp"

namespace gallery {

// The long side of each copy, at most; never more than the upload's own.
inline constexpr std::uint32_t thumb_long_side = 480;
inline constexpr std::uint32_t thumb2x_long_side = 960;
inline constexpr std::uint32_t display_long_side = 2048;

// Photos claimed at once, and how long a claim holds: longer than making the copies of a batch
// takes, so that mostly a dead instance's claims run out, and short enough that its photos do
// not wait long. A claim that runs out under a slow instance only makes the same copies twice.
inline constexpr std::size_t claim_batch = 4;
inline constexpr std::int64_t claim_lease_seconds = 120;

// The three viewable copies of one upload, encoded.
struct Derived {
    std::string content_type; // image/jpeg, or image/webp when the upload has transparency
    std::uint32_t width = 0;  // of the display copy
    std::uint32_t height = 0;
    std::vector<std::uint8_t> thumb, thumb2x, display;
};

// Decodes an upload (its format chosen by the client's file name, as everywhere else) and makes
// its copies with Lanczos3: the display copy from the upload while it is decoded, converted to
// sRGB when the upload carries a profile, the thumbnails from the display copy. The upload's
// bytes are released once decoded. A failure is the decoder's text: such an upload cannot be
// shown by the service.
Outcome<Derived> make_derivatives(std::string_view file_name, StoredBytes upload);

// The queue of photos whose copies are still to be made is the database itself, so it survives
// a restart and needs no bound; one thread works through it, one photo at a time, which bounds
// the memory it takes however many uploads arrive at once.
class DerivativeMaker {
public:
    explicit DerivativeMaker(Store& store);
    ~DerivativeMaker();
    DerivativeMaker(const DerivativeMaker&) = delete;
    DerivativeMaker& operator=(const DerivativeMaker&) = delete;

    // New uploads are in the queue.
    void wake();

private:
    void run();
    // false when the copies could not be stored and the photo stays queued.
    bool make(const PendingPhoto& photo);

    Store& store_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    bool woken_ = false;
    std::thread worker_;
};

} // namespace gallery
