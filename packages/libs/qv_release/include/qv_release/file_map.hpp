#pragma once
// The two value types behind a release's file list, laid out for releases of tens of thousands
// of files that are read, signed and walked whole on every check: a digest held inline, and the
// files of an addon kept flat (paths in one text, entries in one array) instead of one node and
// two allocations a file.
#include "qv_core/json.hpp"

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv_release {

// A file's SHA-256 as the release writes it. That is normally 64 hex digits, which are held
// inline; the reader does not check the form, so any other text is kept exactly as given.
class Digest {
public:
    static constexpr std::size_t inline_size = 64;

    Digest() = default;
    Digest(std::string_view text) { assign(text); }
    Digest(const std::string& text) : Digest(std::string_view(text)) {}
    Digest(const char* text) : Digest(std::string_view(text)) {}
    Digest(const Digest& other) : Digest(other.view()) {}
    Digest(Digest&& other) noexcept;
    Digest& operator=(const Digest& other);
    Digest& operator=(Digest&& other) noexcept;
    ~Digest() = default;

    void assign(std::string_view text);

    std::string_view view() const { return {heap_ ? heap_.get() : inline_, size_}; }
    operator std::string_view() const { return view(); }
    std::string str() const { return std::string(view()); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // One comparison serves Digest, std::string and string_view on either side. Two digests
    // take their own exact match: through the text comparison, the comparison and its reversed
    // form would tie (clang warns).
    friend bool operator==(const Digest& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const Digest& a, const std::same_as<Digest> auto& b) {
        return a.view() == b.view();
    }

private:
    std::size_t size_ = 0;
    std::unique_ptr<char[]> heap_; // only for text longer than inline_size
    char inline_[inline_size];
};

struct FileEntry {
    Digest sha256; // as the release gives it; compared as text
    std::uint64_t bytes = 0;

    static qv_core::json::Result<FileEntry> from_json(const qv_core::json::Value& v);
    friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// Relative path -> entry, in byte order of the paths; setting a path again replaces its entry.
// Entries added in path order (as a release lists them) are appended; others cost a binary
// search and a move of one index array. Adding a path invalidates references to entries.
class FileMap {
public:
    // What iteration yields: `const auto& [path, entry] = *it` or it->first / it->second.
    struct Item {
        std::string_view first;
        const FileEntry& second;
    };

    class const_iterator {
    public:
        using value_type = Item;
        using difference_type = std::ptrdiff_t;

        const_iterator() = default;
        Item operator*() const { return map_->item(map_->order_[i_]); }
        struct Arrow {
            Item item;
            const Item* operator->() const { return &item; }
        };
        Arrow operator->() const { return {**this}; }
        const_iterator& operator++() {
            ++i_;
            return *this;
        }
        const_iterator operator++(int) {
            auto old = *this;
            ++i_;
            return old;
        }
        friend bool operator==(const const_iterator&, const const_iterator&) = default;

    private:
        friend class FileMap;
        const_iterator(const FileMap* map, std::size_t i) : map_(map), i_(i) {}
        const FileMap* map_ = nullptr;
        std::size_t i_ = 0;
    };
    using iterator = const_iterator;

    FileMap() = default;
    FileMap(std::initializer_list<std::pair<std::string_view, FileEntry>> items) {
        for (const auto& [path, entry] : items)
            insert_or_assign(path, entry);
    }

    std::size_t size() const { return slots_.size(); }
    bool empty() const { return slots_.empty(); }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, order_.size()}; }

    const_iterator find(std::string_view path) const {
        auto [pos, found] = locate(path);
        return found ? const_iterator(this, pos) : end();
    }
    bool contains(std::string_view path) const { return locate(path).second; }
    // Throws std::out_of_range when the path is not listed.
    const FileEntry& at(std::string_view path) const;
    FileEntry& at(std::string_view path) {
        return const_cast<FileEntry&>(std::as_const(*this).at(path));
    }
    // The entry of `path`, added with a default entry when the path is not listed yet.
    FileEntry& operator[](std::string_view path) { return slot_for(path); }
    void insert_or_assign(std::string_view path, FileEntry entry) {
        slot_for(path) = std::move(entry);
    }
    void reserve(std::size_t files, std::size_t path_bytes) {
        slots_.reserve(files);
        order_.reserve(files);
        paths_.reserve(path_bytes);
    }
    void clear() {
        paths_.clear();
        slots_.clear();
        order_.clear();
    }

    friend bool operator==(const FileMap& a, const FileMap& b) {
        if (a.size() != b.size())
            return false;
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
            if ((*i).first != (*j).first || !((*i).second == (*j).second))
                return false;
        }
        return true;
    }

private:
    struct Slot {
        std::uint32_t offset;
        std::uint32_t length;
        FileEntry entry;
    };

    Item item(std::uint32_t slot) const { return {path_of(slot), slots_[slot].entry}; }
    std::string_view path_of(std::uint32_t slot) const {
        const auto& s = slots_[slot];
        return std::string_view(paths_).substr(s.offset, s.length);
    }
    // The position in order_ where `path` is or would go, and whether it is there.
    std::pair<std::size_t, bool> locate(std::string_view path) const;
    FileEntry& slot_for(std::string_view path);

    std::string paths_;                // every path, in the order they were added
    std::vector<Slot> slots_;          // in the order they were added
    std::vector<std::uint32_t> order_; // slot numbers in byte order of the paths
};

} // namespace qv_release

template <> struct qv_core::json::Read<qv_release::Digest> {
    static Result<qv_release::Digest> from(const Value& v) {
        if (v.kind != Kind::String)
            return std::unexpected(type_error(v, "a string"));
        return qv_release::Digest(v.text);
    }
};
