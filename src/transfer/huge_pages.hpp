#pragma once
// Big byte buffers backed by huge pages where the kernel allows it (advice
// given before the first touch). On virtual machines each 4 KiB page fault and
// TLB miss is costly: a 16 MiB buffer on small pages can take ~80 ms just to
// fill, on huge pages ~2 ms.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace harbelle {

inline constexpr std::size_t kHugePageBytes = 2 * 1024 * 1024;

// Advises huge pages for the whole 2 MiB-aligned stretches inside [data, data + size).
inline void advise_huge_pages(void* data, std::size_t size) {
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const auto first = (begin + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    const auto last = (begin + size) & ~(kHugePageBytes - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// A string of `size` zero bytes, on huge pages when it is big enough to matter.
inline std::string zeroed_bytes(std::size_t size) {
    std::string out;
    out.resize_and_overwrite(size, [](char* data, std::size_t n) {
        if (n >= 2 * kHugePageBytes) advise_huge_pages(data, n);
        std::memset(data, 0, n);
        return n;
    });
    return out;
}

}  // namespace harbelle
