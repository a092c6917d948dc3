#include "os/mapped_file.hpp"

#include <array>
#include <atomic>
#include <csignal>
#include <mutex>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orrisdune::os {

namespace {

// The mappings under way, for the fault handler to find: a fixed table, since the
// handler may neither lock nor allocate.
struct Slot {
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<bool> damaged{false};
};
constexpr std::size_t slot_count = 64;
std::array<Slot, slot_count> slots;
std::mutex slots_mutex; // taking and giving back slots, not the handler
struct sigaction previous {};
std::uintptr_t page_size = 4096; // read once, before the handler is in place

void on_bus_error(int signal, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (Slot& slot : slots) {
        const std::uintptr_t begin = slot.begin.load(std::memory_order_acquire);
        const std::uintptr_t end = slot.end.load(std::memory_order_acquire);
        if (begin == 0 || address < begin || address >= end)
            continue;
        // Zeros from the lost page on: the reading goes on, and damaged() tells.
        const std::uintptr_t from = address & ~(page_size - 1);
        if (::mmap(reinterpret_cast<void*>(from), end - from, PROT_READ,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
            slot.damaged.store(true, std::memory_order_release);
            return;
        }
        break;
    }
    // Not a mapped file's: whatever was there before this handler takes it.
    if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) {
        previous.sa_sigaction(signal, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
        return;
    }
    // The default action, once the faulting instruction runs again.
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    ::sigaction(SIGBUS, &plain, nullptr);
}

bool install_handler() {
    page_size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGBUS, &action, &previous) == 0;
}

int take_slot(const void* data, std::size_t length) {
    static const bool installed = install_handler();
    if (!installed)
        return -1;
    std::lock_guard lock(slots_mutex);
    for (std::size_t i = 0; i < slot_count; ++i)
        if (slots[i].begin.load(std::memory_order_relaxed) == 0) {
            const auto begin = reinterpret_cast<std::uintptr_t>(data);
            slots[i].damaged.store(false, std::memory_order_relaxed);
            slots[i].end.store(begin + length, std::memory_order_release);
            slots[i].begin.store(begin, std::memory_order_release);
            return static_cast<int>(i);
        }
    return -1;
}

} // namespace

tl::expected<std::optional<MappedFile>, ReadFailure>
MappedFile::map(const Fd& file, std::optional<std::uint64_t> most) {
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        return tl::unexpected(ReadFailure{errno});
    if (!S_ISREG(st.st_mode) || st.st_size <= 0)
        return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (most && size > *most)
        return tl::unexpected(ReadFailure{EFBIG, size});
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t length = (size + page - 1) / page * page;
    if (length > SIZE_MAX)
        return std::nullopt;
    void* data =
        ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_PRIVATE, file.get(), 0);
    if (data == MAP_FAILED)
        return std::nullopt; // a file system that cannot map is read instead
    // Without a place in the table, a fault on it could not be told from any
    // other: such a mapping is given up, and the file read.
    const int slot = take_slot(data, static_cast<std::size_t>(length));
    if (slot < 0) {
        ::munmap(data, static_cast<std::size_t>(length));
        return std::nullopt;
    }
    ::madvise(data, static_cast<std::size_t>(length), MADV_WILLNEED);
    return MappedFile(static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size),
                      static_cast<std::size_t>(length), slot);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(other.data_)
    , size_(other.size_)
    , length_(other.length_)
    , slot_(other.slot_) {
    other.data_ = nullptr;
    other.slot_ = -1;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        release();
        data_ = other.data_;
        size_ = other.size_;
        length_ = other.length_;
        slot_ = other.slot_;
        other.data_ = nullptr;
        other.slot_ = -1;
    }
    return *this;
}

MappedFile::~MappedFile() {
    release();
}

bool MappedFile::damaged() const {
    return slot_ >= 0 &&
           slots[static_cast<std::size_t>(slot_)].damaged.load(std::memory_order_acquire);
}

void MappedFile::release() {
    if (!data_)
        return;
    {
        std::lock_guard lock(slots_mutex);
        Slot& slot = slots[static_cast<std::size_t>(slot_)];
        slot.begin.store(0, std::memory_order_release);
        slot.end.store(0, std::memory_order_release);
    }
    ::munmap(const_cast<std::uint8_t*>(data_), length_);
    data_ = nullptr;
    slot_ = -1;
}

} // namespace orrisdune::os
