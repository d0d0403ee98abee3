// libFuzzer target for the release manifest reader. The direct reader and the tree reader must
// agree on every text (the same release, or the same refusal); an accepted release writes and
// reads back to itself, and once signed it verifies after that round trip and not after a change.
#include "lantern_testing/ed25519.hpp"
#include "lantern_testing/fuzz_require.hpp"
#include "qv_core/json.hpp"
#include "qv_release/manifest.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using lantern_testing::require;
using namespace qv_release;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const lantern_testing::Ed25519Key key;
    static const std::string public_hex = key.public_hex();
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto fast = manifest::parse(text);
    auto tree = qv_core::json::read_text<ReleaseManifest>(text);
    require(fast.has_value() == tree.has_value());
    if (!fast) {
        require(fast.error().message == tree.error().message);
        return 0;
    }
    require(*fast == *tree);

    auto written = manifest::to_json(*fast);
    require(written.has_value());
    auto back = manifest::parse(*written);
    require(back && *back == *fast);

    ReleaseManifest m = *fast;
    m.contract = manifest::supported_contract;
    m.signature_hex.clear();
    auto bytes = manifest::signing_bytes(m);
    require(bytes.has_value());
    m.signature_hex = key.sign_hex(*bytes);
    auto signed_text = manifest::to_json(m);
    require(signed_text.has_value());
    auto read = manifest::parse(*signed_text);
    require(read && *read == m);
    require(manifest::verify(*read, public_hex).has_value());
    read->generated_at ^= 1;
    require(!manifest::verify(*read, public_hex));
    return 0;
}
