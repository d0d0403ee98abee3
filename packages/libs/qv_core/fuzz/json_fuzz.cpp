// libFuzzer target for the strict JSON reader, with nlohmann's strict parser as the oracle.
// Within the reader's own stricter rules (no byte-order mark, at most 128 levels) both take the
// same texts and read them to the same tree; the compact form of a tree reads back to itself.
#include "lantern_testing/fuzz_require.hpp"
#include "qv_core/json.hpp"

#include "../tests/nlohmann_tree.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using lantern_testing::require;
using namespace qv_core::json;
using qv_core::json::oracle::nlohmann_reading;
using qv_core::json::oracle::to_nlohmann;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto ours = parse(text);
    if (!ours) {
        require(ours.error().message.starts_with("parse error at line "));
        if (ours.error().message.find("levels deep") != std::string::npos)
            return 0; // deeper than nlohmann refuses
    }
    // nlohmann skips a leading mark and takes a NUL byte for the end of the text; no JSON text
    // holds either.
    if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) {
        require(!ours);
        return 0;
    }
    const auto theirs = nlohmann_reading(text);
    require(static_cast<bool>(ours) == theirs.has_value());
    if (!ours)
        return 0;
    require(to_nlohmann(*ours) == *theirs);
    const std::string once = compact(*ours);
    auto again = parse(once);
    require(again && compact(*again) == once);
    return 0;
}
