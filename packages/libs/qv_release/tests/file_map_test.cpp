// The flat file list of a release against std::map as the reference, and the inline digest.
#include "qv_release/file_map.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using qv_release::Digest;
using qv_release::FileEntry;
using qv_release::FileMap;

namespace {

// Copies the entries into the same vector type as the overload below, so that one comparison
// checks contents and iteration order together.
std::vector<std::pair<std::string, FileEntry>> items_of(const FileMap& m) {
    std::vector<std::pair<std::string, FileEntry>> out;
    for (const auto& [path, entry] : m)
        out.emplace_back(std::string(path), entry);
    return out;
}

std::vector<std::pair<std::string, FileEntry>> items_of(const std::map<std::string, FileEntry>& m) {
    return {m.begin(), m.end()};
}

} // namespace

// Applies the same random operations to both maps, comparing lookups along the way and the full
// contents after each round.
TEST(FileMap, BehavesLikeAnOrderedMapWhateverTheInsertionOrder) {
    // Short paths over a few bytes, high bytes included, so that orders, repeats, prefixes and
    // the unsigned byte order all come up many times.
    const std::string alphabet = "a/B.\xc3\xff";
    // The fixed seed repeats the same sequence on each run, so a failure can be reproduced.
    std::mt19937 rng(20261227);
    for (int round = 0; round < 200; ++round) {
        FileMap flat;
        std::map<std::string, FileEntry> reference;
        // Short rounds check small maps; long ones make paths collide often. With lengths 0 to 4,
        // about one path in five is empty.
        const int steps = round % 2 ? 300 : 12;
        for (int s = 0; s < steps; ++s) {
            std::string path;
            const auto length = rng() % 5;
            for (unsigned i = 0; i < length; ++i)
                path.push_back(alphabet[rng() % alphabet.size()]);
            // Two thirds of the digests have 64 characters; the others have 0 to 89, so lengths on
            // both sides of 64 occur.
            FileEntry e{std::string(rng() % 3 ? 64 : rng() % 90, "0123456789abcdef"[rng() % 16]),
                        rng()};
            switch (rng() % 3) {
            case 0:
                flat.insert_or_assign(path, e);
                reference.insert_or_assign(path, e);
                break;
            case 1:
                // Sets the size alone: a missing path must get a default entry, and an existing
                // one must keep its digest.
                flat[path].bytes = e.bytes;
                reference[path].bytes = e.bytes;
                break;
            default:
                // Stops the test on a disagreement, so the reference lookups below are not reached
                // with a path the reference lacks.
                ASSERT_EQ(flat.contains(path), reference.contains(path)) << path;
                if (auto it = flat.find(path); it != flat.end()) {
                    EXPECT_EQ(it->first, path);
                    EXPECT_EQ(it->second, reference.at(path));
                    EXPECT_EQ(flat.at(path), reference.at(path));
                } else {
                    EXPECT_THROW((void)flat.at(path), std::out_of_range);
                }
            }
        }
        ASSERT_EQ(flat.size(), reference.size());
        ASSERT_EQ(items_of(flat), items_of(reference));
    }
}

TEST(FileMap, EqualityIsByContentsNotByInsertionOrder) {
    const FileEntry a{std::string(64, 'a'), 1}, b{std::string(64, 'b'), 2};
    FileMap forward{{"x.lua", a}, {"y.lua", b}};
    FileMap backward;
    backward.insert_or_assign("y.lua", b);
    backward.insert_or_assign("x.lua", b);
    // The paths are equal here, but x.lua still holds b.
    EXPECT_NE(forward, backward);
    backward.insert_or_assign("x.lua", a); // the later entry for a path wins
    EXPECT_EQ(forward, backward);
    EXPECT_EQ(backward.size(), 2u);
    // The bare subscript is enough to add an entry, which makes the maps differ.
    backward["z.lua"];
    EXPECT_NE(forward, backward);
    backward.clear();
    EXPECT_TRUE(backward.empty());
    EXPECT_EQ(backward, FileMap{});
}

TEST(FileMap, PathTakenFromItsOwnEntriesIsCopiedSafely) {
    FileMap m;
    for (int i = 0; i < 100; ++i)
        m[std::string(40, static_cast<char>('a' + i % 26)) + std::to_string(i)];
    // Adding a path that views the map's own storage, while that storage grows.
    const std::string first(m.begin()->first);
    // The smallest stored path starts with forty 'a's, so its ten-character prefix is a new key
    // that sorts before the existing ones. Inserting it at the front displaces the very text the
    // argument was taken from, which is why the expected value was copied beforehand.
    m[(*m.begin()).first.substr(0, 10)];
    EXPECT_TRUE(m.contains(first.substr(0, 10)));
    EXPECT_EQ(m.begin()->first, first.substr(0, 10));
}

TEST(Digest, KeepsAnyTextExactly) {
    // The lengths surround 64, the length of a SHA-256 in hex, and add the empty and a much longer
    // text. The bytes include zero, so a digest that stopped at a terminator would fail.
    for (std::size_t n : {0u, 1u, 63u, 64u, 65u, 1000u}) {
        std::string text;
        for (std::size_t i = 0; i < n; ++i)
            text.push_back(static_cast<char>(i % 256));
        Digest d(text);
        EXPECT_EQ(d.view(), text) << n;
        EXPECT_EQ(d.size(), n);
        EXPECT_TRUE(d == text && text == d) << n;
        Digest copy = d;
        EXPECT_EQ(copy, d);
        Digest moved = std::move(copy);
        EXPECT_EQ(moved.view(), text);
        Digest assigned("old");
        assigned = moved;
        EXPECT_EQ(assigned.view(), text);
        assigned = Digest(std::string(70, 'z'));
        // Replaces the text with one of 70 characters, so the next assignment has to switch from
        // that length to each tested one.
        EXPECT_EQ(assigned.view(), std::string(70, 'z'));
        assigned = std::move(moved);
        EXPECT_EQ(assigned.view(), text);
        // A part of its own text, whether held inline or not.
        if (n > 2) {
            // The source view points into the object being overwritten, so the assignment must not
            // destroy the text before reading it.
            assigned.assign(assigned.view().substr(1));
            EXPECT_EQ(assigned.view(), text.substr(1));
        }
        // Self-assignment must leave the text alone, which by now lacks its first character when n
        // is above 2.
        assigned = assigned;
        EXPECT_EQ(assigned.str(), n > 2 ? text.substr(1) : text);
    }
    EXPECT_NE(Digest("ab"), Digest("aB"));
    EXPECT_NE(Digest(std::string(64, 'a')), std::string(65, 'a'));
}
