/*
 * Implements an insertion-ordered table of Lua-style keys and values, the compact cells that hold
 * them, and a name map built on top. Lookups and changes go through find(), which scans small
 * tables in order and probes a hash index in larger ones; set() then overwrites, appends or
 * removes at the position found. Entry positions tie the pieces together: index slots, the dead
 * bitmap and iteration all refer to them, so any step that moves entries must rebuild the index.
 * The hash passed between these methods matters only while an index exists, and callers pass 0
 * otherwise.
 */
#include "qv_core/lua_table.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace qv_core::lua_table {
namespace {

// SipHash-1-3 with a key drawn once per process, fed incrementally. A keyed hash keeps a crafted
// file from piling its keys into one chain.
class SipHasher {
public:
    SipHasher() {
        // The static local makes every hasher in the process share one key, which equal keys need
        // in order to hash alike. Hashes differ from run to run, so they must not be stored or
        // compared across processes.
        static const std::pair<std::uint64_t, std::uint64_t> key = [] {
            std::random_device rd;
            auto word = [&] { return (std::uint64_t{rd()} << 32) ^ rd(); };
            return std::pair{word(), word()};
        }();
        v0_ = 0x736f6d6570736575ULL ^ key.first;
        v1_ = 0x646f72616e646f6dULL ^ key.second;
        v2_ = 0x6c7967656e657261ULL ^ key.first;
        v3_ = 0x7465646279746573ULL ^ key.second;
    }

    // Splitting the input across calls does not change the result: leftover bytes wait in tail_,
    // lowest byte first, until eight are present. On return fill_ is at most 7, which leaves the
    // top byte of tail_ free for the length that finish() puts there.
    void write(const unsigned char* p, std::size_t n) {
        total_ += n;
        if (fill_ != 0) {
            while (n > 0 && fill_ < 8) {
                tail_ |= std::uint64_t{*p++} << (8 * fill_++);
                --n;
            }
            if (fill_ < 8)
                return;
            compress(tail_);
            tail_ = 0;
            fill_ = 0;
        }
        while (n >= 8) {
            std::uint64_t m;
            std::memcpy(&m, p, 8);
            // Words are read as little-endian so that this path agrees with the byte-by-byte
            // filling of tail_.
            if constexpr (std::endian::native == std::endian::big)
                m = std::byteswap(m);
            compress(m);
            p += 8;
            n -= 8;
        }
        while (n > 0) {
            tail_ |= std::uint64_t{*p++} << (8 * fill_++);
            --n;
        }
    }
    void write_byte(unsigned char b) { write(&b, 1); }

    // Works on the running state without resetting it, so a hasher gives one hash and is then
    // done.
    std::uint64_t finish() {
        const std::uint64_t b = (std::uint64_t{total_ & 0xff} << 56) | tail_;
        compress(b);
        v2_ ^= 0xff;
        round();
        round();
        round();
        return v0_ ^ v1_ ^ v2_ ^ v3_;
    }

private:
    void round() {
        v0_ += v1_;
        v1_ = std::rotl(v1_, 13);
        v1_ ^= v0_;
        v0_ = std::rotl(v0_, 32);
        v2_ += v3_;
        v3_ = std::rotl(v3_, 16);
        v3_ ^= v2_;
        v0_ += v3_;
        v3_ = std::rotl(v3_, 21);
        v3_ ^= v0_;
        v2_ += v1_;
        v1_ = std::rotl(v1_, 17);
        v1_ ^= v2_;
        v2_ = std::rotl(v2_, 32);
    }
    void compress(std::uint64_t m) {
        v3_ ^= m;
        round();
        v0_ ^= m;
    }

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;
    unsigned fill_ = 0;
    std::uint64_t total_ = 0;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Cells

namespace detail {

// Overwrites the cell without releasing what it held, so the cell must not own a heap text or a
// table when this is called.
void Cell::set_text(std::string_view s) {
    if (s.size() <= kInlineMax) {
        std::memset(raw_, 0, kInlineMax); // equal texts, equal bytes
        // Two overlapping fixed-size copies instead of a call for a few bytes.
        const std::size_t n = s.size();
        // For n = 11 the copies cover bytes 0-7 and 3-10. Two copies of eight reach at most 16
        // bytes, so kInlineMax must not grow beyond that without another case here.
        if (n >= 8) {
            std::memcpy(raw_, s.data(), 8);
            std::memcpy(raw_ + n - 8, s.data() + n - 8, 8);
        } else if (n >= 4) {
            std::memcpy(raw_, s.data(), 4);
            std::memcpy(raw_ + n - 4, s.data() + n - 4, 4);
        } else {
            for (std::size_t i = 0; i < n; ++i)
                raw_[i] = static_cast<unsigned char>(s[i]);
        }
        raw_[kInlineMax] = static_cast<unsigned char>(s.size());
        tag_ = kInline;
        return;
    }
    // No terminator is stored, so the text can only be read together with its length.
    char* p = static_cast<char*>(::operator new(s.size()));
    std::memcpy(p, s.data(), s.size());
    std::memcpy(raw_, &p, sizeof p);
    const std::uint64_t n = s.size();
    std::memcpy(raw_ + 8, &n, 6); // 48 bits of length
    tag_ = kHeap;
}

// Expects a cell that owns something: any tag other than kHeap is treated as a table. The table
// was built in place inside raw_, so its destructor is run but no memory is freed for the object
// itself. Ending as a plain boolean keeps the content from being released twice.
void Cell::release_slow() noexcept {
    if (tag_ == kHeap) {
        char* p;
        std::memcpy(&p, raw_, sizeof p);
        ::operator delete(p);
    } else {
        table()->~LuaTable();
    }
    set_bool(false);
}

// Copies deeply: heap text gets its own allocation, and a nested table copies its entries, which
// come back here for their own cells. The remaining kinds own nothing outside raw_, so their bytes
// suffice.
Cell::Cell(const Cell& o) {
    switch (o.tag_) {
    case kHeap:
        set_text(o.text());
        break;
    case kTable:
        new (raw_) LuaTable(*o.table());
        tag_ = kTable;
        break;
    default:
        std::memcpy(raw_, o.raw_, sizeof raw_);
        tag_ = o.tag_;
    }
}

Cell& Cell::operator=(const Cell& o) {
    if (this != &o) {
        // The copy is complete before the old content goes, so a cell can be assigned from a value
        // nested inside its own table, and a failed allocation leaves it unchanged.
        Cell copy(o);
        *this = std::move(copy);
    }
    return *this;
}

} // namespace detail

// Keys that compare equal must feed equal bytes. The leading 0, 1 or 2 separates text, numbers and
// booleans, so the number 1 and true give different input.
std::uint64_t LuaKey::hash() const {
    SipHasher h;
    if (c_.is_text()) {
        const std::string_view s = c_.text();
        h.write_byte(0);
        h.write(reinterpret_cast<const unsigned char*>(s.data()), s.size());
        h.write_byte(0xff);
    } else if (c_.tag() == detail::Cell::kNum) {
        const double x = c_.num();
        // Every NaN is mapped to one bit pattern, and -0.0 to the bits of 0.0, since the two zeros
        // compare equal but differ in their sign bit. The number 1 has bits 0x3ff0000000000000 and
        // is fed as 01, six zero bytes, f0, 3f.
        const std::uint64_t bits = std::isnan(x) ? 0x7ff8000000000000ULL
                                   : x == 0.0    ? 0
                                                 : std::bit_cast<std::uint64_t>(x);
        unsigned char b[9];
        b[0] = 1;
        for (int i = 0; i < 8; ++i)
            b[1 + i] = static_cast<unsigned char>(bits >> (8 * i));
        h.write(b, sizeof b);
    } else {
        const unsigned char b[2] = {2, static_cast<unsigned char>(c_.boolean() ? 1 : 0)};
        h.write(b, sizeof b);
    }
    return h.finish();
}

// ---------------------------------------------------------------------------------------------
// Tables
//
// Entries live in insertion order in one block. Small tables are searched in order; larger ones
// carry an open-addressing index (linear probing) of slots holding the upper half of the key's
// hash and the entry's position plus one. Removal in an indexed table leaves a dead entry behind
// instead of shifting the later ones; the dead are swept out, keeping the order, once they
// outnumber the live, so removal stays O(1) amortised.

struct LuaTable::Index {
    std::vector<std::uint64_t> slots; // (hash32 << 32) | (position + 1); 0 is empty
    // When not empty it has exactly one flag per entry in the block, so append() must extend it
    // too.
    std::vector<bool> dead;           // per entry once anything was removed, else empty
    std::size_t dead_count = 0;
    // Equals the number of live entries, because a removed entry gives up its slot at once.
    std::size_t used = 0; // slots in use

    // Works as a modulus only because the slot count is a power of two: it starts at 16 and is
    // only doubled.
    std::size_t mask() const { return slots.size() - 1; }
};

namespace {
constexpr std::uint32_t hash32(std::uint64_t h) {
    return static_cast<std::uint32_t>(h >> 32);
}
constexpr auto npos = static_cast<std::size_t>(-1);
} // namespace

void LuaTable::destroy() noexcept {
    if (!b_)
        return;
    LuaEntry* e = b_->entries();
    // Runs over dead entries as well; they still hold constructed placeholder objects.
    for (std::size_t i = 0; i < b_->size; ++i)
        e[i].~LuaEntry();
    delete b_->index();
    b_->~Block();
    ::operator delete(b_);
    b_ = nullptr;
}

// Grows the block to hold at least cap entries and never shrinks it. Entries move to new memory,
// so pointers obtained from get() do not survive a growth.
void LuaTable::reserve(std::size_t cap) {
    if (b_ && b_->cap >= cap)
        return;
    // Slots keep position plus one in 32 bits. At the largest allowed capacity, 4294967295, the
    // last position plus one is 4294967295 and still fits.
    if (cap > std::numeric_limits<std::uint32_t>::max())
        throw std::bad_alloc();
    void* mem = ::operator new(Block::bytes_for(cap));
    Block* nb = new (mem) Block;
    nb->cap = static_cast<std::uint32_t>(cap);
    // Only blocks with a capacity above kLinear have an index slot to write. The existing index is
    // handed over as it is, since entries keep their positions, dead ones included.
    if (cap > kLinear)
        nb->index_slot() = b_ ? b_->index() : nullptr;
    if (b_) {
        LuaEntry* from = b_->entries();
        LuaEntry* to = nb->entries();
        for (std::size_t i = 0; i < b_->size; ++i) {
            new (&to[i]) LuaEntry(std::move(from[i]));
            from[i].~LuaEntry();
        }
        nb->size = b_->size;
        b_->~Block();
        ::operator delete(b_);
    }
    b_ = nb;
}

// Moves n entries out of the caller's array, whose elements stay constructed and remain the
// caller's to destroy. Keys are not compared with each other, so it is up to the caller to pass
// distinct ones.
LuaTable LuaTable::from_entries(LuaEntry* first, std::size_t n) {
    LuaTable t;
    if (n == 0)
        return t;
    t.reserve(n);
    LuaEntry* to = t.b_->entries();
    for (std::size_t i = 0; i < n; ++i)
        new (&to[i]) LuaEntry(std::move(first[i]));
    t.b_->size = static_cast<std::uint32_t>(n);
    if (n > kLinear)
        t.build_index();
    return t;
}

LuaTable::LuaTable(const LuaTable& other) {
    // The live count sizes the block, so the loop below relies on iteration skipping dead entries.
    // The copy starts out packed, and its positions may differ from the source's, which is why the
    // index is rebuilt rather than copied.
    const std::size_t n = other.size();
    if (n == 0)
        return;
    reserve(n);
    LuaEntry* to = b_->entries();
    std::size_t i = 0;
    for (const auto& e : other) {
        new (&to[i]) LuaEntry(e);
        b_->size = static_cast<std::uint32_t>(++i);
    }
    if (n > kLinear)
        build_index();
}

LuaTable& LuaTable::operator=(const LuaTable& other) {
    if (this != &other) {
        LuaTable copy(other);
        *this = std::move(copy);
    }
    return *this;
}

bool LuaTable::dead(std::size_t pos) const {
    const Index* idx = b_ ? b_->index() : nullptr;
    // The count is tested first because the bitmap is empty until something has been removed.
    return idx && idx->dead_count != 0 && idx->dead[pos];
}

std::size_t LuaTable::size() const {
    if (!b_)
        return 0;
    const Index* idx = b_->index();
    return b_->size - (idx ? idx->dead_count : 0);
}

LuaTable::const_iterator LuaTable::begin() const {
    return const_iterator(this, 0);
}
LuaTable::const_iterator LuaTable::end() const {
    // The end is a position, not a number of live entries: count() includes the dead ones.
    return const_iterator(this, count());
}

// Returns the entry's position, or npos. Dead entries need no check in the indexed case, as no
// slot points to them.
std::size_t LuaTable::find(const LuaKey& key, std::uint64_t hash) const {
    if (!b_)
        return npos;
    const LuaEntry* e = b_->entries();
    if (!b_->index()) {
        for (std::size_t i = 0; i < b_->size; ++i)
            if (e[i].key == key)
                return i;
        return npos;
    }
    const Index& idx = *b_->index();
    const std::uint32_t h = hash32(hash);
    const std::size_t mask = idx.mask();
    // Ends because the index is kept at most three quarters full, so an empty slot is met sooner
    // or later. The stored hash half is compared first to avoid most key comparisons.
    for (std::size_t s = h & mask;; s = (s + 1) & mask) {
        const std::uint64_t slot = idx.slots[s];
        if (slot == 0)
            return npos;
        if (static_cast<std::uint32_t>(slot >> 32) == h) {
            const std::size_t pos = static_cast<std::uint32_t>(slot) - 1;
            if (e[pos].key == key)
                return pos;
        }
    }
}

// Rehashes every entry in the block, so there must be no dead ones, and the capacity must exceed
// kLinear for the index slot to exist.
void LuaTable::build_index() {
    delete b_->index();
    b_->index_slot() = nullptr;
    auto* idx = new Index;
    std::size_t cap = 16;
    // Leaves room for one more entry below the three-quarter limit: 11 entries fit 16 slots (48 is
    // not less than 48), while 12 take 32 (48 is less than 52).
    while (cap * 3 < b_->size * 4 + 4)
        cap *= 2;
    idx->slots.assign(cap, 0);
    const std::size_t mask = cap - 1;
    const LuaEntry* e = b_->entries();
    for (std::size_t i = 0; i < b_->size; ++i) {
        const std::uint32_t h = hash32(e[i].key.hash());
        std::size_t s = h & mask;
        while (idx->slots[s] != 0)
            s = (s + 1) & mask;
        idx->slots[s] = (std::uint64_t{h} << 32) | (i + 1);
    }
    idx->used = b_->size;
    b_->index_slot() = idx;
}

// The key must not be present yet, as no search is made here. The hash is used only if an index
// already exists; when this entry is the one that outgrows kLinear, build_index() computes all
// hashes itself.
void LuaTable::append(LuaKey&& key, LuaValue&& value, std::uint64_t hash) {
    const std::size_t n = count();
    if (!b_ || b_->size == b_->cap)
        reserve(n < 4 ? 4 : n * 2);
    new (&b_->entries()[n]) LuaEntry{std::move(key), std::move(value)};
    b_->size = static_cast<std::uint32_t>(n + 1);
    if (!b_->index()) {
        if (b_->size > kLinear)
            build_index();
        return;
    }
    Index& idx = *b_->index();
    if (!idx.dead.empty())
        idx.dead.push_back(false);
    // With 16 slots the twelfth entry still fits (48 > 48 is false) and the thirteenth doubles the
    // index to 32 (52 > 48).
    if ((idx.used + 1) * 4 > idx.slots.size() * 3) {
        // Grow: re-place every slot from the hash half it keeps.
        std::vector<std::uint64_t> old(idx.slots.size() * 2, 0);
        old.swap(idx.slots);
        const std::size_t mask = idx.mask();
        for (const std::uint64_t slot : old) {
            if (slot == 0)
                continue;
            std::size_t s = static_cast<std::uint32_t>(slot >> 32) & mask;
            while (idx.slots[s] != 0)
                s = (s + 1) & mask;
            idx.slots[s] = slot;
        }
    }
    const std::uint32_t h = hash32(hash);
    const std::size_t mask = idx.mask();
    std::size_t s = h & mask;
    while (idx.slots[s] != 0)
        s = (s + 1) & mask;
    // b_->size was already raised above, so it equals the new entry's position plus one.
    idx.slots[s] = (std::uint64_t{h} << 32) | b_->size;
    ++idx.used;
}

// pos and hash must belong to the same live entry, as returned by find(); otherwise the search for
// its slot below has nothing to stop at.
void LuaTable::remove_at(std::size_t pos, std::uint64_t hash) {
    LuaEntry* e = b_->entries();
    if (!b_->index()) {
        // At most kLinear entries: shifting them is the cheap way.
        for (std::size_t i = pos; i + 1 < b_->size; ++i)
            e[i] = std::move(e[i + 1]);
        e[b_->size - 1].~LuaEntry();
        --b_->size;
        return;
    }
    Index& idx = *b_->index();
    const std::size_t mask = idx.mask();
    const std::uint64_t want = (std::uint64_t{hash32(hash)} << 32) | (pos + 1);
    std::size_t hole = hash32(hash) & mask;
    while (idx.slots[hole] != want)
        hole = (hole + 1) & mask;
    // Backward-shift deletion keeps every probe chain unbroken without tombstone slots.
    for (std::size_t s = (hole + 1) & mask; idx.slots[s] != 0; s = (s + 1) & mask) {
        // With hole 5 and s 7, a slot whose home is 6 stays, since its probe never passes 5, while
        // one with home 4 moves. Across the wrap, with hole 15 and s 1, home 0 stays and home 14
        // moves.
        const std::size_t home = static_cast<std::uint32_t>(idx.slots[s] >> 32) & mask;
        // Move the slot into the hole unless its home lies cyclically in (hole, s].
        const bool stays = hole <= s ? (hole < home && home <= s) : (hole < home || home <= s);
        if (!stays) {
            idx.slots[hole] = idx.slots[s];
            hole = s;
        }
    }
    idx.slots[hole] = 0;
    --idx.used;

    if (idx.dead.empty())
        idx.dead.assign(b_->size, false);
    idx.dead[pos] = true;
    ++idx.dead_count;
    // Drop the removed value now rather than at the sweep.
    e[pos] = LuaEntry{LuaKey(false), LuaValue(false)};
    // With 100 entries in the block, the 51st dead one is the first to satisfy the second test
    // (102 > 100). The first test spares tables with few dead entries from sweeping. compact()
    // deletes the index, so idx must not be used after it.
    if (idx.dead_count > kLinear && idx.dead_count * 2 > b_->size)
        compact();
}

// Slides live entries down over the dead ones and keeps the block's capacity. If kLinear or fewer
// remain, the table goes back to being searched in order.
void LuaTable::compact() {
    LuaEntry* e = b_->entries();
    std::size_t out = 0;
    for (std::size_t i = 0; i < b_->size; ++i) {
        if (dead(i))
            continue;
        if (out != i)
            e[out] = std::move(e[i]);
        ++out;
    }
    for (std::size_t i = out; i < b_->size; ++i)
        e[i].~LuaEntry();
    b_->size = static_cast<std::uint32_t>(out);
    // The index can go only now, because dead() reads its bitmap during the sweep above.
    delete b_->index();
    b_->index_slot() = nullptr;
    if (out > kLinear)
        build_index();
}

const LuaValue* LuaTable::get(const LuaKey& key) const {
    // The key is hashed only when an index will use it. The pointer returned refers into the
    // block, so later changes to the table can invalidate it.
    const std::size_t pos = find(key, b_ && b_->index() ? key.hash() : 0);
    return pos == npos ? nullptr : &b_->entries()[pos].value;
}

const LuaValue* LuaTable::get(std::string_view name) const {
    return get(LuaKey(name));
}

// A missing name, a non-number, NaN and a fraction such as 2.5 all give nullopt. Whole values out
// of range are clamped, so 3000000000 gives 2147483647; infinities pass the trunc test and are
// clamped as well.
std::optional<std::int32_t> LuaTable::int32(std::string_view name) const {
    const LuaValue* v = get(name);
    if (!v)
        return std::nullopt;
    const auto x = v->as_num();
    if (!x || std::isnan(*x) || std::trunc(*x) != *x)
        return std::nullopt;
    // Clamp before converting: converting an out-of-range double is undefined.
    if (*x <= -2147483648.0)
        return std::numeric_limits<std::int32_t>::min();
    if (*x >= 2147483647.0)
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(*x);
}

std::optional<std::string_view> LuaTable::str(std::string_view name) const {
    const LuaValue* v = get(name);
    if (!v)
        return std::nullopt;
    return v->as_str();
}

// An empty value means removal, and removing an absent key does nothing. Overwriting keeps the
// entry's place in the order, whereas a key removed and set again goes to the end.
void LuaTable::set(LuaKey key, std::optional<LuaValue> value) {
    // Unindexed tables are searched in order; append indexes them itself once they outgrow that.
    const std::uint64_t hash = b_ && b_->index() ? key.hash() : 0;
    const std::size_t pos = find(key, hash);
    if (!value) {
        if (pos != npos)
            remove_at(pos, hash);
        return;
    }
    if (pos != npos) {
        b_->entries()[pos].value = std::move(*value);
        return;
    }
    append(std::move(key), std::move(*value), hash);
}

// ---------------------------------------------------------------------------------------------
// Name map

const std::optional<LuaValue>* NameMap::get(std::string_view name) const {
    // A null result means the name was never assigned; a pointer to an empty optional means it was
    // assigned without a value.
    const LuaValue* at = positions_.get(name);
    if (!at)
        return nullptr;
    return &entries_[static_cast<std::size_t>(*at->as_num())].second;
}

// A repeated name keeps its first position and takes the latest value.
void NameMap::assign(std::string name, std::optional<LuaValue> value) {
    if (const LuaValue* at = positions_.get(std::string_view(name))) {
        entries_[static_cast<std::size_t>(*at->as_num())].second = std::move(value);
        return;
    }
    // Must come before the emplace: the current size is the index the new entry will get, and name
    // is moved from afterwards.
    positions_.set(LuaKey(name), LuaValue(static_cast<double>(entries_.size())));
    entries_.emplace_back(std::move(name), std::move(value));
}

// Reads each byte as a Latin-1 character and writes it as UTF-8. Bytes from 0x80 up become two, so
// 0xE9 turns into 0xC3 0xA9 and the output can outgrow the reserved size.
std::string latin1(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) {
            out.push_back(ch);
        } else {
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

} // namespace qv_core::lua_table
