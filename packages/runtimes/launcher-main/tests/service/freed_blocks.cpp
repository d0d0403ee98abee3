/*
 * Replaces the program's global allocation functions so that freed memory can be searched for a
 * watched text. Each allocation records its size in front of the block, and the deletes below read
 * it back to know how far to search. Watch and count belong to one thread, so blocks freed on
 * other threads are not counted.
 */
#include "freed_blocks.hpp"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace {

// Each block carries its size in front, so that unsized deletes know what to search.
constexpr std::size_t header = alignof(std::max_align_t);

thread_local const std::string* watched = nullptr;
thread_local int unwiped = 0;

// Uses malloc because operator new would call itself. The offset equals the strictest fundamental
// alignment, so the returned pointer stays aligned.
void* allocate(std::size_t n) noexcept {
    auto* base = static_cast<unsigned char*>(std::malloc(n + header));
    if (!base)
        return nullptr;
    std::memcpy(base, &n, sizeof n);
    return base + header;
}

void release(void* p) noexcept {
    if (!p)
        return;
    auto* base = static_cast<unsigned char*>(p) - header;
    if (const std::string* w = watched) {
        std::size_t n = 0;
        std::memcpy(&n, base, sizeof n);
        watched = nullptr; // the search itself allocates nothing, but stay safe
        // Searches the full requested size, including bytes beyond a string's current length. A
        // block counts once, however many copies it holds.
        if (std::string_view(static_cast<const char*>(p), n).find(*w) != std::string_view::npos)
            ++unwiped;
        watched = w;
    }
    std::free(base);
}

} // namespace

namespace lantern_testing {

void watch_freed_blocks(std::string_view secret) {
    delete std::exchange(watched, nullptr);
    unwiped = 0;
    watched = new std::string(secret);
}

int stop_watching_freed_blocks() {
    const std::string* w = watched;
    // Cleared before the delete, since the watch's own copy holds the secret and would be counted.
    watched = nullptr;
    delete w;
    return unwiped;
}

} // namespace lantern_testing

void* operator new(std::size_t n) {
    if (void* p = allocate(n))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    return ::operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return allocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return allocate(n);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    release(p);
}
