/*
 * Pins the wire format of a release manifest and the rules for signing it, with one canonical JSON
 * text as the anchor. Tests build a text, splice a signature in, parse it to a ReleaseManifest and
 * hand that value to the writer, to signing_bytes or to verify. A signature covers the label plus
 * the canonical text with its signature empty, so verify has to rebuild exactly those bytes from
 * the parsed value, whatever form was received. The later tests hold two pairs of code paths to
 * the same result: the short and the general writer, and the direct and the tree reader.
 */
#include "qv_release/manifest.hpp"

#include "lantern_testing/ed25519.hpp"
#include "qv_auction_ingest/hex.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace qv_release;
using lantern_testing::Ed25519Key;
namespace hex = qv_auction_ingest::hex;

namespace {

// Both have 64 characters, the length of a SHA-256 in hex. They differ so that a digest landing on
// the wrong file shows up in a comparison.
const std::string h1(64, 'a');
const std::string h2(64, 'b');

// The canonical form of the test release: members in declared order, addon and file keys in byte
// order, no empty preserve, the signature empty.
const std::string canonical =
    R"({"contract":2,"channel":"stable","release":"2026.12.1","generated_at":1767000000,)"
    R"("interface":11507,"addons":{"Reruzaded":{"tier":"free","preserve":["Settings.lua"],)"
    R"("files":{"Core.lua":{"sha256":")" +
    h1 + R"(","bytes":12},"Reruzaded.toc":{"sha256":")" + h2 +
    R"(","bytes":3}}},"Reruzaded_Guides":{"tier":"pro","files":{"G/é.lua":{"sha256":")" + h1 +
    R"(","bytes":0}}}},"signature_hex":""})";

// Expects a text that still has the empty signature member; without it rfind gives npos and
// replace throws. The signature goes in unescaped, so it must hold no quotes or backslashes.
std::string with_signature(std::string text, const std::string& sig) {
    auto pos = text.rfind(R"("signature_hex":"")");
    // 18 is the length of the member with its empty value: 15 for the quoted name, 1 for the
    // colon, 2 for the empty quotes.
    return text.replace(pos, 18, R"("signature_hex":")" + sig + "\"");
}

// The same release sent differently: whitespace, member order, unknown members at every level,
// an empty preserve, escapes that were not needed, the array forms of the records, addon keys out
// of order and an earlier duplicate file key that the later one replaces.
std::vector<std::string> equivalent_forms(const std::string& sig) {
    // This is the later of the two Core.lua entries below. A reader that kept the first would end
    // up with the digest "stale" and 1 byte, and the manifests would not compare equal.
    std::string file_a = R"({"bytes":12,"sha256":")" + h1 + R"(","x":[1,{"y":null}]})";
    // The order matters to callers: the signature test picks the whitespace-heavy object form by
    // index 1. In the array form an addon is tier, preserve, files, and a file is digest, bytes,
    // so an empty preserve has to be written out to keep files in third place.
    return {
        with_signature(canonical, sig),
        "  {\n  \"signature_hex\" : \"" + sig +
            R"(", "addons": { "Reruzaded_Guides": {"files": {"G/\u00e9.lua": [")" + h1 +
            R"(", 0]}, "tier": {"pro": null}, "preserve": []},
            "Reruzaded": {"extra": true, "preserve": ["Settings.lua"], "tier": "free",
            "files": {"Reruzaded.toc": {"sha256": ")" +
            h2 + R"(", "bytes": 3}, "Core.lua": {"sha256": "stale", "bytes": 1}, "Core.lua": )" +
            file_a + R"(}}},
            "interface": 11507, "generated_at": 1767000000, "release": "2026.12.\u0031",
            "channel": "\u0073table", "contract": 2, "note": "not signed"}  )",
        R"([2,"stable","2026.12.1",1767000000,11507,{"Reruzaded":["free",["Settings.lua"],)"
        R"({"Core.lua":[")" +
            h1 + R"(",12],"Reruzaded.toc":[")" + h2 +
            R"(",3]}],"Reruzaded_Guides":["pro",[],{"G/é.lua":[")" + h1 + R"(",0]}]},")" + sig +
            "\"]",
    };
}

// A refused text marks the test as failed but does not stop it: the caller carries on with a
// default manifest, and later checks may fail as a consequence.
ReleaseManifest parsed(const std::string& text) {
    auto m = manifest::parse(text);
    EXPECT_TRUE(m) << (m ? "" : m.error().message) << "\n" << text;
    return m ? *m : ReleaseManifest{};
}

// Gives an empty string when the text was wrongly accepted, so a search for a non-empty needle
// fails as well.
std::string refusal(const std::string& text) {
    auto m = manifest::parse(text);
    EXPECT_FALSE(m) << text;
    return m ? "" : m.error().message;
}

// Comparing texts instead of booleans makes a failed check print the reason, and tells one kind of
// refusal from another.
std::string error_text(const std::expected<void, ManifestError>& r) {
    return r ? "verifies" : r.error().text();
}

} // namespace

// The text is parsed with a signature of 128 f's, yet the signing bytes must show an empty one: a
// signature cannot cover itself.
TEST(ReleaseManifest, CanonicalBytesAreTheLabelAndTheCompactForm) {
    auto m = parsed(with_signature(canonical, std::string(128, 'f')));
    auto bytes = manifest::signing_bytes(m);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, "reruzaded-release-v2\n" + canonical);
    // 9 for "reruzaded", 8 for "-release", 3 for "-v2" and 1 for the newline make 21, so the
    // newline belongs to the label.
    EXPECT_EQ(manifest::signing_prefix.size(), 21u);
    // Written back, the manifest keeps its own signature.
    EXPECT_EQ(manifest::to_json(m).value(), with_signature(canonical, std::string(128, 'f')));
}

// One signature, made over the canonical text alone, has to hold for each form. That works only if
// verify encodes the parsed value again instead of using the text it came from.
TEST(ReleaseManifest, EveryFormOfTheSignedReleaseVerifies) {
    Ed25519Key key;
    std::string sig = key.sign_hex("reruzaded-release-v2\n" + canonical);
    auto reference = parsed(with_signature(canonical, sig));
    for (const auto& text : equivalent_forms(sig)) {
        auto m = parsed(text);
        // Equality is checked apart from verification, so a difference in the reader is told from
        // a difference in the signing bytes.
        EXPECT_EQ(m, reference) << text;
        EXPECT_EQ(error_text(manifest::verify(m, key.public_hex())), "verifies") << text;
    }
    // Upper-case hex for the key and the signature is the same key and signature.
    std::string upper_sig = sig, upper_key = key.public_hex();
    std::transform(upper_sig.begin(), upper_sig.end(), upper_sig.begin(), ::toupper);
    std::transform(upper_key.begin(), upper_key.end(), upper_key.begin(), ::toupper);
    EXPECT_EQ(error_text(manifest::verify(parsed(with_signature(canonical, upper_sig)), upper_key)),
              "verifies");
}

// Each signature here is well formed and made by the key used to check it, until the last check
// swaps the key. The refusal therefore comes from the signed bytes and not from the encoding.
TEST(ReleaseManifest, SignaturesOverOtherBytesDoNotVerify) {
    Ed25519Key key;
    auto as_is = [](const std::string& text) {
        // The text is captured by copy because the returned function outlives the parameter it was
        // made from.
        return [text](const std::string& sig) { return with_signature(text, sig); };
    };
    // What is sent is a function of the signature, since the signature exists only once
    // signed_bytes has been signed.
    struct Case {
        std::string name, signed_bytes;
        std::function<std::string(const std::string&)> sent;
    } cases[] = {
        {"without the label", canonical, as_is(canonical)},
        {"over the received text", equivalent_forms("")[1],
         [](const std::string& sig) { return equivalent_forms(sig)[1]; }},
        {"another version's label", "reruzaded-release-v1\n" + canonical, as_is(canonical)},
        {"a changed member", "reruzaded-release-v2\n" + canonical, as_is([] {
             std::string t = canonical;
             // The signature covers 12 bytes for Core.lua while the manifest sent says 13. The
             // lambda is called on the spot, so as_is receives the changed text.
             return t.replace(t.find("\"bytes\":12"), 10, "\"bytes\":13");
         }())},
    };
    for (const auto& c : cases) {
        auto m = parsed(c.sent(key.sign_hex(c.signed_bytes)));
        EXPECT_EQ(error_text(manifest::verify(m, key.public_hex())),
                  "release manifest signature does not verify")
            << c.name;
    }
    // The bytes are right this time and only the key is wrong.
    Ed25519Key other;
    auto m = parsed(with_signature(canonical, key.sign_hex("reruzaded-release-v2\n" + canonical)));
    EXPECT_EQ(error_text(manifest::verify(m, other.public_hex())),
              "release manifest signature does not verify");
}

// Three kinds of refusal are kept apart. An odd number of digits or a non-hex digit is a hex
// error; a key that decodes to the wrong length or to an unacceptable point is a key error; a
// signature that decodes to the wrong length counts as one that does not verify.
TEST(ReleaseManifest, KeyAndSignatureTable) {
    Ed25519Key key;
    const std::string good_key = key.public_hex();
    const std::string good_sig = key.sign_hex("reruzaded-release-v2\n" + canonical);

    // S + L: the same signature with its scalar not reduced, which reduced would verify.
    const std::string s_plus_l =
        hex::encode_hex(lantern_testing::with_scalar_plus_order(hex::decode_hex(good_sig).value()));

    // y = 2 has no x on the curve (checked offline); OpenSSL would still take it as a key.
    std::string non_point = "02" + std::string(62, '0');
    // A lenient decoding that is a point: y = p + 3 (taken modulo p). x = 0 with the sign bit
    // set is one too, but only y = 1 and y = -1 have x = 0, and those points are of small order.
    std::string y_above_p = "f0" + std::string(60, 'f') + "7f";
    // The encoding is little-endian: 01, thirty zero bytes, then 80, whose top bit is the sign of
    // x. That is y = 1, a point of small order, so it fails as a key, while y_above_p gets past
    // the key check and fails only at the signature.
    std::string zero_x_sign = "01" + std::string(60, '0') + "80";

    struct Case {
        std::string key, sig, expected;
    } cases[] = {
        {good_key, good_sig, "verifies"},
        {good_key + "0", good_sig, "invalid hex encoding"},
        {good_key.substr(0, 63) + "g", good_sig, "invalid hex encoding"},
        {"", good_sig, "invalid ed25519 public key"},
        {good_key.substr(0, 62), good_sig, "invalid ed25519 public key"},
        {good_key + "00", good_sig, "invalid ed25519 public key"},
        {non_point, good_sig, "invalid ed25519 public key"},
        {non_point, "zz", "invalid ed25519 public key"}, // the key is checked first
        {y_above_p, good_sig, "release manifest signature does not verify"},
        {zero_x_sign, good_sig, "invalid ed25519 public key"},
        {good_key, good_sig.substr(0, 127), "invalid hex encoding"},
        {good_key, good_sig.substr(0, 126), "release manifest signature does not verify"},
        {good_key, good_sig + "00", "release manifest signature does not verify"},
        {good_key, "", "release manifest signature does not verify"},
        {good_key, s_plus_l, "release manifest signature does not verify"},
    };
    for (const auto& c : cases) {
        // Even "zz" must get through parsing, because the reader takes the signature as plain
        // text; its hex is looked at only in verify.
        auto m = parsed(with_signature(canonical, c.sig));
        EXPECT_EQ(error_text(manifest::verify(m, c.key)), c.expected) << c.key << " / " << c.sig;
    }
}

// The key is not even hex here, yet the contract error is expected. Checking the key first would
// hide that the manifest has a different contract.
TEST(ReleaseManifest, ContractIsCheckedBeforeAnythingElse) {
    std::string t = canonical;
    t.replace(t.find("\"contract\":2"), 12, "\"contract\":3");
    EXPECT_EQ(error_text(manifest::verify(parsed(t), "not hex")),
              "release manifest contract 3 is not 2");
    // An unsigned manifest with a good key reaches the signature check.
    auto unsigned_manifest = parsed(R"({"contract":2,"channel":"local","release":"local",)"
                                    R"("generated_at":0,"interface":1,"addons":{}})");
    // The text has no signature member at all. It parses with an empty signature and is then
    // reported like a wrong one, with no error of its own.
    EXPECT_EQ(error_text(manifest::verify(unsigned_manifest, Ed25519Key().public_hex())),
              "release manifest signature does not verify");
}

// Unlike an empty preserve, which the writer leaves out, empty addons stay in the signed text as
// {}. Dropping them would change the signed bytes.
TEST(ReleaseManifest, EmptyAddonsAreSignedAsAnEmptyObject) {
    Ed25519Key key;
    std::string body = R"({"contract":2,"channel":"beta","release":"r","generated_at":0,)"
                       R"("interface":0,"addons":{},"signature_hex":""})";
    auto m = parsed(with_signature(body, key.sign_hex("reruzaded-release-v2\n" + body)));
    EXPECT_EQ(manifest::signing_bytes(m).value(), "reruzaded-release-v2\n" + body);
    EXPECT_TRUE(manifest::verify(m, key.public_hex()));
}

TEST(ReleaseManifest, ReaderRefusals) {
    // Changes the first match only, so each needle has to pick out the intended place; "bytes":12,
    // for instance, belongs to Core.lua alone. A needle that is not there is reported and then
    // makes replace throw.
    auto with = [](std::string_view from, std::string_view to) {
        std::string t = canonical;
        auto pos = t.find(from);
        EXPECT_NE(pos, std::string::npos) << from;
        return t.replace(pos, from.size(), to);
    };
    // The numbers sit just past the field widths: 18446744073709551616 is 2^64 for bytes and
    // 4294967296 is 2^32 for contract. The files case opens an unknown member x to take over the
    // old contents, which keeps the braces balanced, so the wrong type is the only fault. A
    // top-level array may have 6 or 7 elements, hence the refusals at 5 and 8.
    struct Case {
        std::string text, needle;
    } cases[] = {
        {with("\"bytes\":12", "\"bytes\":12.0"), "bytes"},
        {with("\"bytes\":12", "\"bytes\":1e3"), "bytes"},
        {with("\"bytes\":12", "\"bytes\":-1"), "bytes"},
        {with("\"bytes\":12", "\"bytes\":\"12\""), "bytes"},
        {with("\"bytes\":12", "\"bytes\":18446744073709551616"), "bytes"},
        {with("\"contract\":2", "\"contract\":4294967296"), "contract"},
        {with("\"interface\":11507", "\"interface\":null"), "interface"},
        {with("\"tier\":\"pro\"", "\"tier\":\"Pro\""), "Pro"},
        {with("\"tier\":\"pro\"", "\"tier\":{\"pro\":1}"), "tier"},
        {with("\"tier\":\"pro\"", "\"tier\":{\"pro\":null,\"free\":null}"), "tier"},
        {with("\"contract\":2", "\"contract\":2,\"contract\":2"), "duplicate field `contract`"},
        {with("\"bytes\":3", "\"bytes\":3,\"bytes\":3"), "duplicate field `bytes`"},
        {with("\"signature_hex\":\"\"", "\"signature_hex\":null"), "signature_hex"},
        {with("\"preserve\":[\"Settings.lua\"]", "\"preserve\":null"), "preserve"},
        {with("\"preserve\":[\"Settings.lua\"]", "\"preserve\":[1]"), "preserve"},
        {with("\"channel\":\"stable\",", ""), "missing field `channel`"},
        {with("\"tier\":\"pro\",\"files\":{", "\"tier\":\"pro\",\"files\":[],\"x\":{"), "files"},
        {R"([2,"stable","r",0,1])", "invalid length 5"},
        {R"([2,"stable","r",0,1,{},"",3])", "invalid length 8"},
        {R"([2,"stable","r",0,1,{"A":["free",{}]}])", "invalid length 2"},
        {"[]", "invalid length 0"},
        {"null", "release manifest"},
        {canonical + " x", ""},
    };
    for (const auto& c : cases) {
        // An empty needle is found in any string, so for the trailing-text case only the refusal
        // itself is tested.
        EXPECT_NE(refusal(c.text).find(c.needle), std::string::npos)
            << c.text << "\n-> " << refusal(c.text);
    }
    // The six-element array form leaves the signature out.
    EXPECT_EQ(parsed(R"([2,"stable","r",0,1,{}])").signature_hex, "");
}

// Keys of a map may repeat and the last one wins, whereas a repeated member of a record is refused
// as a duplicate field. The winner replaces the whole addon, so nothing of the "pro" entry
// remains.
TEST(ReleaseManifest, LaterDuplicateAddonWinsAndUnknownMembersAreDropped) {
    auto m = parsed(R"({"contract":2,"channel":"c","release":"r","generated_at":0,"interface":0,)"
                    R"("addons":{"A":{"tier":"pro","files":{}},"A":{"tier":"free","files":{},)"
                    R"("new":1}},"later":{"x":1}})");
    ASSERT_EQ(m.addons.size(), 1u);
    EXPECT_EQ(m.addons.at("A").tier, Tier::Free);
    EXPECT_EQ(manifest::to_json(m).value(),
              R"({"contract":2,"channel":"c","release":"r","generated_at":0,"interface":0,)"
              R"("addons":{"A":{"tier":"free","files":{}}},"signature_hex":""})");
}

TEST(ReleaseManifest, WriterEscapesOnlyWhatItMust) {
    ReleaseManifest m;
    m.contract = 2;
    m.addons["A"].files["a\x1f/\"b\\\t\x7f"
                        "é.lua"] = FileEntry{"h", 1};
    auto text = manifest::to_json(m).value();
    EXPECT_NE(text.find(R"("a\u001f/\"b\\\t)"
                        "\x7f"
                        R"(é.lua")"),
              std::string::npos)
        << text;
    // Text that is not UTF-8 cannot be written, so it cannot be signed.
    m.release = "\xff";
    EXPECT_FALSE(manifest::signing_bytes(m));
    // The signature has the right length and the key is good, so what is left to fail is the
    // encoding. verify has to pass that error on instead of reporting a signature that does not
    // match.
    m.signature_hex = std::string(128, '0');
    EXPECT_EQ(error_text(manifest::verify(m, Ed25519Key().public_hex())),
              "could not encode the release manifest: text is not valid UTF-8");
}

// File entries that need no escaping take a shorter road to the compact form; one that needs any,
// wherever it stands among plain ones, sends the whole addon down the writer's road. Both must give
// the bytes the general writer gives for the same value.
TEST(ReleaseManifest, FileEntriesNeedingEscapesAnywhereInAnAddonAreWrittenAlike) {
    // Pairs of path and digest. Some need an escape in the path, some in the digest, and the
    // others hold characters that look special but are written as they are: 0x7f, é, a space, a
    // slash, or nothing at all.
    const std::pair<std::string, std::string> odd[] = {
        {"q\"uote", h1}, {"back\\slash", h1}, {"tab\t", h1},     {"del\x7f", h1},
        {"é.lua", h1},   {"~ plain", "x\"y"}, {"", ""},          {"ctl", "\x01"},
        {"z", "é"},      {"sp ace", h1},      {"dir/f.lua", h2},
    };
    for (const auto& [path, digest] : odd) {
        // Files are written in byte order, so the neighbours move the odd entry about: an empty
        // path sorts before all of them, and é.lua, which starts with byte 0xC3, sorts after
        // "~last".
        for (const std::string& neighbour :
             {std::string("0first"), std::string("m"), std::string("~last")}) {
            ReleaseManifest m;
            m.contract = 2;
            m.addons["Plain"].files["a.lua"] = FileEntry{h1, 1};
            auto& files = m.addons["Mixed"].files;
            // 18446744073709551615 is 2^64 - 1, the largest size the field can hold and the
            // longest number the writer has to print.
            files["b.lua"] = FileEntry{h2, 18446744073709551615u};
            files[neighbour] = FileEntry{h1, 0};
            files[path] = FileEntry{digest, 7};
            m.addons["Z"].files["c.lua"] = FileEntry{h2, 2};
            auto text = manifest::to_json(m).value();
            auto general = qv_core::json::parse(text);
            ASSERT_TRUE(general) << text;
            // Parsing the text and writing it again with the general writer must change nothing,
            // which shows that the shorter road gave the same bytes.
            EXPECT_EQ(qv_core::json::compact(*general), text) << path;
            EXPECT_EQ(manifest::parse(text).value(), m) << text;
            // The signature was never set, so here the written text is already the signed form and
            // only the label is added.
            EXPECT_EQ(manifest::signing_bytes(m).value(),
                      std::string(manifest::signing_prefix) + text);
        }
    }
    // Text that is not UTF-8 after plain entries is still found.
    ReleaseManifest m;
    m.contract = 2;
    m.addons["A"].files["a"] = FileEntry{h1, 1};
    m.addons["A"].files["b"] = FileEntry{"\xff", 1};
    EXPECT_FALSE(manifest::signing_bytes(m));
    // Puts the digest right again, so that the next refusal can come only from the path, which
    // ends in the first byte of a two-byte sequence.
    m.addons["A"].files["b"] = FileEntry{h1, 1};
    m.addons["A"].files["c\xc3"] = FileEntry{h1, 1};
    EXPECT_FALSE(manifest::to_json(m));
}

// The name is used as a folder name, so it must not be empty, point elsewhere or hold a separator.
// Names starting with .lantern are refused too, as .lanternX shows, but a leading dot alone is
// not: .hidden passes, and so does "...".
TEST(ReleaseManifest, AddonNamesMustBeOneFolderOfTheirOwn) {
    const char* bad[] = {"",         ".",
                         "..",       "a/b",
                         "a\\b",     ".reruzaded-staging",
                         ".lantern", ".lantern-install.lock",
                         ".lanternX"};
    for (std::string name : bad) {
        // The name is quoted as JSON both in the text and in the expected message, because a
        // backslash is escaped in each.
        std::string text = R"({"contract":2,"channel":"c","release":"r","generated_at":0,)"
                           R"("interface":0,"addons":{)" +
                           qv_core::json::quote(name) + R"(:{"tier":"free","files":{}}}})";
        std::string why = refusal(text);
        EXPECT_NE(why.find("addon name " + qv_core::json::quote(name)), std::string::npos)
            << name << " -> " << why;
    }
    // NUL arrives escaped.
    EXPECT_NE(refusal(R"({"contract":2,"channel":"c","release":"r","generated_at":0,)"
                      R"("interface":0,"addons":{"a\u0000":{"tier":"free","files":{}}}})")
                  .find("addon name"),
              std::string::npos);
    for (std::string name : {"Reruzaded", "...", ".hidden", "lantern", "Reruzaded.old"}) {
        EXPECT_FALSE(manifest::addon_name_problem(name)) << name;
    }
}

TEST(ReleaseManifest, KeysOfSmallOrderAreRefusedEvenWithASignatureOpenSslTakes) {
    // Under such a key a signature verifies in OpenSSL without any private key (the all-zero
    // placeholder key is one of them): each one is refused as a key, before the signature.
    auto release = [](int i) {
        // The number makes each release a different message. Whether a signature holds under such
        // a key depends on the hash of the message, so several may have to be tried.
        return parsed(fmt::format(R"({{"contract":2,"channel":"stable","release":"forged-{}",)"
                                  R"("generated_at":0,"interface":0,"addons":{{}}}})",
                                  i));
    };
    for (const std::string& key : lantern_testing::small_order_keys()) {
        const auto forged = lantern_testing::forge_under_small_order_key(
            key, [&](int i) { return manifest::signing_bytes(release(i)).value(); });
        // The signature belongs to the bytes of one attempt only, so that same release is built
        // again from its number.
        auto m = release(forged.attempt);
        m.signature_hex = hex::encode_hex(forged.signature);
        EXPECT_EQ(error_text(manifest::verify(m, hex::encode_hex(key))),
                  "invalid ed25519 public key")
            << hex::encode_hex(key);
    }
}

// The manifest reader takes the common shape straight from the text and leaves the rest to the
// tree reader: both must agree on every document, accepted or refused, down to the refusal text.
TEST(ReleaseManifest, DirectReadAgreesWithTheTreeReader) {
    // Nothing is verified here, so any 128 characters will do as the signature.
    const std::string sig(128, 'c');
    std::vector<std::string> corpus = equivalent_forms(sig);
    const std::string base = with_signature(canonical, sig);
    corpus.push_back(R"({"contract":2,"channel":"c","release":"r","generated_at":0,"interface":0,)"
                     R"("addons":{}})");
    // Puts the members in reverse order, repeats addon B and file x, and uses the largest 64-bit
    // and 32-bit values, an escaped é, an empty channel and whitespace at both ends.
    corpus.push_back(R"( {"addons":{"B":{"files":{"x":{"bytes":-0,"sha256":"h"},"x":{"sha256":)"
                     R"("g","bytes":18446744073709551615}},"preserve":[],"tier":"pro"},"A":{)"
                     R"("tier":"free","files":{}},"B":{"tier":"free","files":{}}},"interface":)"
                     "4294967295,\"generated_at\":0,\"release\":\"\\u00e9\",\"channel\":\"\","
                     "\"contract\":2} \n");
    // File entries in the service's compact shape, at the edges of what that shape can hold.
    for (std::string_view bytes :
         {"0", "00", "01", "7", "18446744073709551615", "18446744073709551616",
          "99999999999999999999", "1.0", "1e3", "-1", "-0", " 1", "1 "}) {
        // With 13 sizes this gives 104 documents. Two of the sizes have 20 digits and do not fit
        // 64 bits, so counting digits is not enough to find an overflow. The raw strings put a
        // JSON escape in the text, while the tab and 0xff arrive as bare bytes.
        for (std::string_view digest :
             {"", "ab", R"(a\"b)", R"(\u0061)", "\xc3\xa9", "\x7f", "tab\t", "\xff"}) {
            corpus.push_back(fmt::format(R"({{"contract":2,"channel":"c","release":"r",)"
                                         R"("generated_at":0,"interface":0,"addons":{{"A":{{)"
                                         R"("tier":"free","files":{{"x":{{"sha256":"{}",)"
                                         R"("bytes":{}}}}}}}}}}})",
                                         digest, bytes));
        }
    }
    corpus.push_back("\xef\xbb\xbf" + base);
    corpus.push_back(base + "{}");
    // Every cut and a few byte changes at every place of the canonical text.
    for (std::size_t i = 0; i < base.size(); ++i) {
        // Each position adds 21 documents: one cut, ten with the character overwritten and ten
        // with one inserted before it.
        corpus.push_back(base.substr(0, i));
        for (char c : {'"', '}', ']', ',', ':', '0', '-', ' ', '\\', 'x'}) {
            std::string t = base;
            t[i] = c;
            corpus.push_back(t);
            corpus.push_back(base.substr(0, i) + c + base.substr(i));
        }
    }
    std::size_t accepted = 0;
    for (const auto& text : corpus) {
        auto direct = manifest::parse(text);
        auto tree = qv_core::json::read_text<ReleaseManifest>(text);
        // Stops at the first disagreement, since the lines below read the value or the error of
        // both results.
        ASSERT_EQ(static_cast<bool>(direct), static_cast<bool>(tree)) << text;
        if (direct) {
            ++accepted;
            EXPECT_EQ(*direct, *tree) << text;
        } else {
            EXPECT_EQ(direct.error().message, tree.error().message) << text;
        }
    }
    // Two readers that refused everything would agree as well. Requiring more than 2% accepted
    // keeps the value comparison from going unused.
    EXPECT_GT(accepted, corpus.size() / 50);
}
