// libFuzzer target for the saved-variables reader: any bytes must give a tree or a located
// error, never a crash, a hang or a sanitizer report; a tree must be self-consistent.
#include "lantern_testing/fuzz_require.hpp"
#include "qv_core/lua_table.hpp"
#include "qv_core/numbers.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using lantern_testing::require;
using namespace qv_core::lua_table;

namespace {

void walk(const LuaValue& v, int depth) {
    require(depth <= static_cast<int>(kMaxDepth) + 1);
    // Text is always well-formed UTF-8, which decoding leaves as it is.
    if (auto s = v.as_str())
        require(Parser::decode(*s) == *s);
    const LuaTable* t = v.as_table();
    if (!t)
        return;
    std::size_t n = 0;
    for (const auto& e : *t) {
        ++n;
        // Every key is found again, at its own entry.
        require(t->get(e.key) == &e.value);
        if (auto k = e.key.as_num())
            require(*k == *k);
        walk(e.value, depth + 1);
    }
    require(n == t->size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto names = parse_assignments(bytes, "fuzz.lua");
    if (names) {
        for (const auto& [name, value] : *names) {
            require(names->get(name) != nullptr);
            if (value)
                walk(*value, 0);
        }
    } else {
        const auto& e = names.error();
        require(!e.message.empty());
        if (e.location)
            require(e.location->line >= 1 && e.location->column >= 1);
    }
    if (size <= 64) {
        // The number conversion on its own, on the same bytes.
        if (auto d = qv_core::numbers::decompose(bytes)) {
            require(d->digits.size() <= qv_core::numbers::kMaxDigits);
            require(d->digits.empty() || (d->digits.front() != '0' && d->digits.back() != '0'));
            const double x = qv_core::numbers::number_to_double(d->digits, d->scale, d->negative);
            require(x == x);
        }
        (void)qv_core::numbers::try_parse(bytes);
    }
    return 0;
}
