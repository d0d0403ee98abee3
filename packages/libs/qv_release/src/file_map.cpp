/*
 * Stores digest text inline when it fits and on the heap otherwise, and keeps a map of file
 * entries sorted by path. New paths are appended to one shared string and new entries to the slot
 * list, while a separate list of slot numbers holds the byte order. Lookup and insertion both go
 * through the same search, so a path is listed once.
 */
#include "qv_release/file_map.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace qv_release {

Digest::Digest(Digest&& other) noexcept : size_(other.size_), heap_(std::move(other.heap_)) {
    if (!heap_)
        std::memcpy(inline_, other.inline_, size_);
    // The heap text may have moved away, so a leftover size would claim characters `other` no
    // longer holds.
    other.size_ = 0;
}

Digest& Digest::operator=(const Digest& other) {
    if (this != &other)
        assign(other.view());
    return *this;
}

Digest& Digest::operator=(Digest&& other) noexcept {
    if (this != &other) {
        size_ = other.size_;
        heap_ = std::move(other.heap_);
        if (!heap_)
            std::memcpy(inline_, other.inline_, size_);
        other.size_ = 0;
    }
    return *this;
}

void Digest::assign(std::string_view text) {
    if (text.size() <= inline_size) {
        // `text` may be this digest's own view, so copy before letting go of the heap copy.
        std::memmove(inline_, text.data(), text.size());
        heap_.reset();
    } else {
        // Allocated before the old text is released: `text` may point into it, and a failed
        // allocation leaves the digest unchanged.
        auto copy = std::make_unique_for_overwrite<char[]>(text.size());
        std::memcpy(copy.get(), text.data(), text.size());
        heap_ = std::move(copy);
    }
    size_ = text.size();
}

std::pair<std::size_t, bool> FileMap::locate(std::string_view path) const {
    // A release lists its files in order, so the end is the common place to look first.
    if (order_.empty() || path_of(order_.back()) < path)
        return {order_.size(), false};
    // The last path is not below `path` here, so the search always stops on a real element and
    // `*it` is valid.
    auto it =
        std::lower_bound(order_.begin(), order_.end(), path,
                         [&](std::uint32_t slot, std::string_view p) { return path_of(slot) < p; });
    const auto pos = static_cast<std::size_t>(it - order_.begin());
    return {pos, path_of(*it) == path};
}

const FileEntry& FileMap::at(std::string_view path) const {
    auto [pos, found] = locate(path);
    if (!found)
        throw std::out_of_range("FileMap::at: path not listed");
    return slots_[order_[pos]].entry;
}

FileEntry& FileMap::slot_for(std::string_view path) {
    auto [pos, found] = locate(path);
    if (found)
        return slots_[order_[pos]].entry;
    constexpr auto limit = std::numeric_limits<std::uint32_t>::max();
    if (paths_.size() > limit - path.size() || slots_.size() >= limit)
        throw std::length_error("FileMap: too many files");
    slots_.push_back(Slot{static_cast<std::uint32_t>(paths_.size()),
                          static_cast<std::uint32_t>(path.size()), FileEntry{}});
    paths_.append(path);
    // Only slot numbers shift: with "b" and "c" in slots 0 and 1, adding "a" takes slot 2 and
    // makes the order 2, 0, 1.
    order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(pos),
                  static_cast<std::uint32_t>(slots_.size() - 1));
    return slots_.back().entry;
}

} // namespace qv_release
