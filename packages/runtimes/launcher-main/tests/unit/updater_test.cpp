/*
 * Tests the self-update from the feed to the restart: the version rule, feed URLs, download
 * progress, the signature check, unpacking, the exchange of the program folder and the start of
 * the new program. Archives, keys and program folders are made by helpers as each test needs them.
 * The install tests run FolderSelfInstaller on real folders: it unpacks into a staging folder
 * beside the program folder, flushes it and then exchanges the two. fsync is replaced for the
 * whole test program, and the flush record and the file-creation mask belong to the process, so
 * these tests must not run side by side in one process.
 */
#include "config.hpp"
#include "crypto.hpp"
#include "platform/linux/self_install.hpp"
#include "self_update.hpp"
#include "state.hpp"
#include "updater.hpp"

#include "lantern_testing/ed25519.hpp"
#include "lantern_testing/fake_app.hpp"
#include "lantern_testing/temp_dir.hpp"
#include "lantern_testing/update_feed.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>

namespace fs = std::filesystem;
using namespace quorvane_launcher;
using lantern_testing::ArchiveEntry;
using lantern_testing::make_tar_gz;
using lantern_testing::mark_program_folder;
using lantern_testing::program_marker_entry;
using lantern_testing::read_file;
using lantern_testing::TempDir;
using lantern_testing::UpdateSigner;
using lantern_testing::write_file;
using updater::Version;

namespace {

// Parses a version that a test takes for granted. A function that returns a value cannot use
// ASSERT, so a bad text is recorded as a failure and the test goes on with a default Version.
Version v(std::string_view text) {
    auto parsed = Version::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(Version{});
}

// Both version fields come from the same text, so they cannot disagree in a test.
updater::FeedRelease release(std::string_view version, std::optional<std::string> notes) {
    updater::FeedRelease r;
    r.version_text = version;
    r.version = v(version);
    r.notes = std::move(notes);
    return r;
}

} // namespace

TEST(SelfUpdateVersionRule, OffersNewerAndOnlyExactRestoreNotesForOlder) {
    // With 0.2.13 installed, a version ordered above it is offered whatever its notes say, and
    // 0.2.13 itself is not. An older one needs the note `Restore <installed> to <offered>` to the
    // byte: a lower-case r or a trailing space is enough to withhold it. 0.2.13+b1 counts as newer
    // and 0.2.13-rc.1 as older, which is why the second needs the note and the first does not.
    const Version current = v("0.2.13");
    struct Case {
        std::string_view offered;
        std::optional<std::string> notes;
        bool offered_expected;
    } cases[] = {
        {"0.2.13", std::nullopt, false},
        {"0.2.13", "Restore 0.2.13 to 0.2.13", false},
        {"0.2.14", std::nullopt, true},
        {"1.0.0", "anything", true},
        {"0.2.12", "Restore 0.2.13 to 0.2.12", true},
        {"0.2.12", "restore 0.2.13 to 0.2.12", false},
        {"0.2.12", "Restore 0.2.13 to 0.2.12 ", false},
        {"0.2.12", std::nullopt, false},
        {"0.2.12", "", false},
        {"0.2.13+b1", std::nullopt, true},
        {"0.2.14-beta.1", std::nullopt, true},
        {"0.2.13-rc.1", std::nullopt, false},
        {"0.2.13-rc.1", "Restore 0.2.13 to 0.2.13-rc.1", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(commands::offer_version(current, release(c.offered, c.notes)), c.offered_expected)
            << c.offered << " / " << c.notes.value_or("(none)");
}

TEST(SelfUpdateVersionRule, SemanticVersionOrderAndParsing) {
    // Ascending, each strictly above the one before.
    const char* order[] = {"0.2.9",
                           "0.2.13-alpha",
                           "0.2.13-alpha.1",
                           "0.2.13-alpha.beta",
                           "0.2.13-beta",
                           "0.2.13-beta.2",
                           "0.2.13-beta.11",
                           "0.2.13-rc.1",
                           "0.2.13",
                           "0.2.13+b1",
                           "0.2.13+b2",
                           "0.2.14-beta.1",
                           "0.10.0",
                           "1.0.0",
                           "18446744073709551615.0.0"};
    // Identifiers made of digits compare as numbers, so beta.2 is below beta.11. A build suffix
    // ranks above the bare version here, although Semantic Versioning leaves build metadata out of
    // precedence; the updater relies on this to offer 0.2.13+b1 over 0.2.13. The last entry has
    // the largest unsigned 64-bit number, 2^64 - 1, as its major part.
    for (std::size_t i = 1; i < std::size(order); ++i) {
        EXPECT_LT(v(order[i - 1]), v(order[i])) << order[i - 1] << " < " << order[i];
        // Inequality is checked apart from the order, since the two operators could disagree.
        EXPECT_NE(v(order[i - 1]), v(order[i]));
    }
    EXPECT_EQ(v("0.2.13-rc.1+x.7").text(), "0.2.13-rc.1+x.7");
    EXPECT_EQ(v("1.2.3+001").text(), "1.2.3+001"); // build identifiers may start with zero
    // Parsing takes the whole text or nothing: spaces around it, a leading v, empty identifiers
    // and leading zeros in numeric parts are refused. 18446744073709551616 is one more than 64
    // bits can hold and must fail rather than wrap round to 0.
    for (const char* bad :
         {"", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b",
          "1.2.3-a_b", "v1.2.3", " 1.2.3", "1.2.3 ", "18446744073709551616.0.0", "1.-2.3"})
        EXPECT_FALSE(Version::parse(bad)) << '"' << bad << '"';
}

TEST(SelfUpdateFeed, UrlsPerChannelAndTheOrigin) {
    const std::string base = "https://api.mossbury.example";
    // The stable feed is told the installed version; the beta feed asks for channel=canary without
    // it. Channel::Local has no feed at all, so a caller must be ready for nullopt.
    EXPECT_EQ(commands::desktop_feed(base, Channel::Stable, "0.2.13"),
              base + "/v1/launcher/updates/latest.json?platform=linux&installed=0.2.13");
    EXPECT_EQ(commands::desktop_feed(base, Channel::Beta, "0.2.13"),
              base + "/v1/launcher/updates/latest.json?platform=linux&channel=canary");
    EXPECT_EQ(commands::desktop_feed(base, Channel::Local, "0.2.13"), std::nullopt);
    // This overload takes the base from the configuration and the platform from LANTERN_PLATFORM,
    // so the expected text is put together from both instead of being written out.
    EXPECT_EQ(commands::desktop_feed(Channel::Stable, "0.2.13"),
              config::api_base() + "/v1/launcher/updates/latest.json?platform=" +
                  std::string(LANTERN_PLATFORM) + "&installed=0.2.13");
    // The 21 extra characters are `/v1/launcher/updates/` with its closing slash. That slash keeps
    // the bare `/v1/launcher/updates` outside, and with it a sibling path whose name merely begins
    // with `updates`.
    EXPECT_EQ(commands::update_origin(base).size(), base.size() + 21);

    // What the command compares: the normalised URL against the origin, byte for byte.
    struct Case {
        std::string url;
        bool inside;
    } cases[] = {
        {base + "/v1/launcher/updates/lantern-0.2.14.tar.gz", true},
        {"https://API.Mossbury.example:443/v1/launcher/updates/x.tar.gz", true},
        {"https://evil.example/v1/launcher/updates/x.tar.gz", false},
        {"https://api.mossbury.example.evil.example/v1/launcher/updates/x", false},
        {"https://api.mossbury.example@evil.example/v1/launcher/updates/x", false},
        {base + "/v1/launcher/blobs/x.tar.gz", false},
        {base + "/v1/launcher/updates/../blobs/x.tar.gz", false},
        {base + "/V1/launcher/updates/x.tar.gz", false},
        {"http://api.mossbury.example/v1/launcher/updates/x.tar.gz", false},
        {base + "/v1/launcher/updates", false},
        {"https://api.mossbury.example:8443/v1/launcher/updates/x", false},
    };
    for (const auto& c : cases) {
        auto n = updater::normalise_url(c.url);
        // The URLs outside the origin must parse as well, so that a false below comes from the
        // comparison and not from a parse error.
        ASSERT_TRUE(n) << c.url << ": " << n.error();
        EXPECT_EQ(n->starts_with(commands::update_origin(base)), c.inside) << c.url << " -> " << *n;
    }
    EXPECT_FALSE(updater::normalise_url("not a url"));
}

TEST(SelfUpdateFeed, OnlyHttpsEndpointsAndParsableUrls) {
    updater::Updater u({"0.2.13", "", true, "linux", std::nullopt});
    // The same address is refused over http and taken over https, so the scheme alone decides
    // here.
    auto plain = u.set_endpoints({"http://api.mossbury.example/v1/launcher/updates/latest.json"});
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), "The updater's endpoint must use the `https` protocol.");
    EXPECT_TRUE(u.set_endpoints({"https://api.mossbury.example/v1/launcher/updates/latest.json"}));

    // A service address that makes no URL ends the command with the parser's text, before any
    // request.
    TempDir t;
    Launcher launcher(t.path(), Settings{}, platform::system_processes(),
                      Api(http::Endpoint{"https://exa mple", std::nullopt}));
    lantern_testing::FakeApp app;
    auto answer = commands::update_launcher(app, launcher, Channel::Stable, std::nullopt,
                                            commands::built_in_update_services(nullptr));
    ASSERT_FALSE(answer);
    // The space in the host is what makes the address no URL. The expected text is taken from
    // normalise_url with the same host instead of being copied here, so the test follows the
    // parser's wording.
    EXPECT_EQ(answer.error(), updater::normalise_url("https://exa mple/x").error());
}

TEST(SelfUpdateProgress, FirstChunkEveryStepAndTheCompletingChunk) {
    struct Case {
        std::optional<std::uint64_t> total;
        std::vector<std::uint64_t> chunks;
        std::vector<std::string> events;
    } cases[] = {
        {600'000,
         std::vector<std::uint64_t>(6, 100'000),
         {"[100000,600000]", "[400000,600000]", "[600000,600000]"}},
        {std::nullopt, std::vector<std::uint64_t>(6, 100'000), {"[100000,null]", "[400000,null]"}},
        {262'144, {262'144}, {"[262144,262144]"}},
        {std::nullopt,
         {0, 10, 262'143, 262'144, 1},
         {"[0,null]", "[262153,null]", "[524297,null]"}},
        {300'000, {1, 262'144, 37'855}, {"[1,300000]", "[262145,300000]", "[300000,300000]"}},
    };
    for (const auto& c : cases) {
        // There is an event for the first chunk, then one once at least 262144 bytes have come
        // since the last event, and one when the total is reached. For 600000 bytes in chunks of
        // 100000 the first event is at 100000, the next is due from 362144 and so falls on 400000,
        // and the last is at 600000. Without a total nothing marks the end, so the same chunks
        // stop reporting at 400000.
        commands::DownloadProgress p;
        p.total = c.total;
        std::vector<std::string> events;
        // Chunks that are not worth an event give an empty result. The step is inclusive: after
        // 262153 the next event is due at 262153 + 262144 = 524297, which is reported, while the
        // single byte after it is not. An empty first chunk still counts as the first.
        for (auto len : c.chunks)
            if (auto e = p.chunk(len))
                events.push_back(*e);
        EXPECT_EQ(events, c.events);
    }
}

TEST(SelfUpdateSignature, VerifiesTheArchiveAndTheVersionItWasSignedFor) {
    // Two separate key pairs, so that an intact signature from the wrong pair can be told from one
    // that does not fit the data: each has its own message.
    UpdateSigner signer, other;
    auto key = updater::PublicKey::from_config(signer.pubkey_config());
    ASSERT_TRUE(key) << key.error();
    const std::string data = "archive bytes";
    struct Case {
        std::string signature;
        std::string data;
        std::string version;
        std::string error; // empty: verifies
    } cases[] = {
        {signer.sign_version(data, "0.2.14"), data, "0.2.14", ""},
        {signer.sign_version(data, "v0.2.14"), data, "0.2.14", ""},
        {signer.sign_version(data, "0.2.14"), data, "v0.2.14", ""},
        {signer.sign(data, "version:0.2.14\tversion:0.2.15"), data, "0.2.14", ""},
        {signer.sign_version(data, "0.2.14"), data + "!", "0.2.14",
         "The update's signature does not verify."},
        {other.sign_version(data, "0.2.14"), data, "0.2.14",
         "The update was signed with another key than the updater's."},
        {signer.sign(data, "timestamp:1\tfile:x.tar.gz"), data, "0.2.14",
         "The update's signature names no version."},
        {signer.sign_version(data, "0.2.15"), data, "0.2.14",
         "The update's signature is for version 0.2.15, not 0.2.14."},
        {signer.sign_version(data, "0.2.14+b1"), data, "0.2.14",
         "The update's signature is for version 0.2.14+b1, not 0.2.14."},
        {signer.sign_version(data, "nightly"), data, "nightly", ""},
        {"not base64!", data, "0.2.14", "The update's signature is malformed."},
    };
    // The version is read from the signed trusted comment. Its first `version:` field counts, a
    // leading v is ignored on either side, and apart from that the texts must agree, so 0.2.14+b1
    // does not stand for 0.2.14. `nightly` passes because agreement is enough; it need not be a
    // semantic version.
    for (const auto& c : cases) {
        auto r = updater::verify_signature(*key, c.data, c.signature, c.version);
        EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.version;
    }
    // A trusted comment changed after signing.
    auto text = crypto::base64_decode(signer.sign_version(data, "0.2.14")).value();
    // Both texts are 14 characters long, so nothing but the version changes. Asking for 0.2.15
    // below makes the altered comment agree with the wanted version, which leaves the signature
    // over the comment as the one thing that can refuse it.
    text.replace(text.find("version:0.2.14"), 14, "version:0.2.15");
    auto r = updater::verify_signature(*key, data, crypto::base64_encode(text), "0.2.15");
    EXPECT_EQ(r ? "" : r.error(), "The update's signed comment does not verify.");
}

TEST(SelfUpdateSignature, PlaceholderAndMalformedKeysAreRefused) {
    // The built-in placeholder (an all-zero key) is of small order: anyone could sign for it.
    EXPECT_FALSE(updater::PublicKey::from_config(
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDAwMDAwMDAwMDAwMDAwMApSV1FBQUFBQUFB"
        "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQQo="));
    // A key text laid out as in the small-order test below has a comment line of 56 bytes and a
    // key line of 57, newlines included. Base64 turns those 113 bytes into 38 groups of four
    // characters, which is 152.
    EXPECT_EQ(UpdateSigner().pubkey_config().size(), 152u);
    for (const char* bad : {"", "@@@@", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK"})
        EXPECT_FALSE(updater::PublicKey::from_config(bad)) << bad;
}

namespace {

// The lines of a signature text (base64 of four lines) and back.
std::vector<std::string> signature_lines(std::string_view signature_base64) {
    // Cuts the decoded text at its newlines and drops them. Every line, the last included, must
    // end in one, because `at` moves on from the newline just found.
    std::vector<std::string> lines;
    std::string text = crypto::base64_decode(signature_base64).value();
    for (std::size_t at = 0; at < text.size();) {
        auto end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::string signature_text(const std::vector<std::string>& lines) {
    // Ends each line with a newline, the last too, so that this undoes signature_lines and a test
    // can change a single line and put the text together again.
    std::string text;
    for (const auto& l : lines)
        text += l + "\n";
    return crypto::base64_encode(text);
}

} // namespace

TEST(SelfUpdateSignature, KeysOfSmallOrderAndScalarsNotReducedAreRefused) {
    // A key is `Ed`, this id of 8 bytes and the 32 key bytes, 42 in all; an archive signature is
    // `ED`, the id and 64 signature bytes. The id must be the same in both, or the check would end
    // with the message about another key before it looked at the signature itself.
    const std::string key_id = "\x01\x02\x03\x04\x05\x06\x07\x08";
    for (const std::string& small : lantern_testing::small_order_keys()) {
        // The configured key is encoded twice: the key line on its own, then the two-line text as
        // a whole.
        const std::string config =
            crypto::base64_encode("untrusted comment: minisign public key 0102030405060708\n" +
                                  crypto::base64_encode("Ed" + key_id + small) + "\n");
        auto refused = updater::PublicKey::from_config(config);
        EXPECT_EQ(refused ? "" : refused.error(),
                  "The updater's public key is not a valid Ed25519 public key.");

        // Should such a key get past the configuration, the check still refuses a signature
        // whose two parts OpenSSL alone accepts under it.
        const auto archive = lantern_testing::forge_under_small_order_key(
            small, [](int i) { return crypto::blake2b512(fmt::format("archive {}", i)); });
        // The second signature covers the 64 bytes of the archive's signature followed by the
        // comment text, which ties the comment to that archive. The number i gives the helper a
        // different text for each attempt.
        const auto comment = lantern_testing::forge_under_small_order_key(small, [&](int i) {
            return archive.signature +
                   fmt::format("timestamp:{}\tfile:lantern.tar.gz\tversion:0.2.14", i);
        });
        // substr(64) takes the archive's signature off the front of the signed message again,
        // since the comment line carries the text alone.
        const std::string forged = signature_text(
            {"untrusted comment: forged", crypto::base64_encode("ED" + key_id + archive.signature),
             "trusted comment: " + comment.message.substr(64),
             crypto::base64_encode(comment.signature)});
        // Making the PublicKey from its parts goes round from_config, so the check inside
        // verify_signature is what answers. archive.attempt rebuilds the very text that was
        // signed; with another text the refusal would say nothing about the key.
        auto r =
            updater::verify_signature(updater::PublicKey{key_id, small},
                                      fmt::format("archive {}", archive.attempt), forged, "0.2.14");
        EXPECT_EQ(r ? "" : r.error(), "The update's signature does not verify.");
    }

    // S + L in the archive's signature, then in the signature over the trusted comment.
    UpdateSigner signer;
    auto key = updater::PublicKey::from_config(signer.pubkey_config()).value();
    const std::string data = "archive bytes";
    const std::string good = signer.sign_version(data, "0.2.14");
    // The signature has to verify as it stands, so that the refusals below can only come from the
    // changed scalar.
    ASSERT_TRUE(updater::verify_signature(key, data, good, "0.2.14"));
    auto lines = signature_lines(good);
    ASSERT_EQ(lines.size(), 4u);
    // The first 10 bytes are the algorithm mark and the key id; the other 64 are R and S, of which
    // S is changed. Adding the group order L to S leaves the Ed25519 equation true, so a check of
    // the equation alone would accept a second signature for the same archive. S must therefore
    // also be below L.
    auto archive_part = crypto::base64_decode(lines[1]).value();
    auto malleated = lines;
    malleated[1] =
        crypto::base64_encode(archive_part.substr(0, 10) +
                              lantern_testing::with_scalar_plus_order(archive_part.substr(10)));
    // The comment's signature covers the archive's, so it no longer fits either. The expected
    // message shows that the archive's signature is checked first.
    auto r = updater::verify_signature(key, data, signature_text(malleated), "0.2.14");
    EXPECT_EQ(r ? "" : r.error(), "The update's signature does not verify.");
    // Starts again from the good lines, so that now the comment's signature is the only part that
    // differs and the archive's passes.
    malleated = lines;
    malleated[3] = crypto::base64_encode(
        lantern_testing::with_scalar_plus_order(crypto::base64_decode(lines[3]).value()));
    r = updater::verify_signature(key, data, signature_text(malleated), "0.2.14");
    EXPECT_EQ(r ? "" : r.error(), "The update's signed comment does not verify.");
}

TEST(SelfUpdateUnpack, UnpacksFilesFoldersAndInnerLinks) {
    TempDir t;
    const fs::path dest = t.path() / "dest";
    fs::create_directories(dest);
    // `lib/page` needs its links followed, not just its text read: `up` leads to the top folder,
    // `share/current` on to `lib/deep`, `../..` back to the top, and `share/page.txt` lies inside.
    // `first` names a file that is unpacked after it, so a symbolic link's target need not exist
    // when the link is met. Hard links may build on each other: twice.txt on again.txt, and that
    // on page.txt.
    auto archive = make_tar_gz({
        {"./", "", 0755, ArchiveEntry::Kind::Folder},
        {"./quorvane-launcher", "#!/bin/sh\n", 04755},
        {"./share/", "", 0755, ArchiveEntry::Kind::Folder},
        {"./share/page.txt", "page", 0644},
        {"./lib/deep/data.bin", std::string(200'000, 'd'), 0600},
        {"./share/current", "", 0777, ArchiveEntry::Kind::Symlink, "../lib/deep"},
        {"./share/again.txt", "", 0644, ArchiveEntry::Kind::Hardlink, "./share/page.txt"},
        {"./share/twice.txt", "", 0644, ArchiveEntry::Kind::Hardlink, "share/again.txt"},
        // Links through links that end inside, and one to a file that comes later.
        {"./lib/up", "", 0777, ArchiveEntry::Kind::Symlink, ".."},
        {"./lib/page", "", 0777, ArchiveEntry::Kind::Symlink,
         "up/share/current/../../share/page.txt"},
        {"./first", "", 0777, ArchiveEntry::Kind::Symlink, "lib/later.txt"},
        {"./lib/later.txt", "later", 0644},
    });
    ASSERT_TRUE(updater::unpack_tar_gz(archive, dest));
    EXPECT_EQ(read_file(dest / "share/page.txt"), "page");
    EXPECT_EQ(read_file(dest / "share/again.txt"), "page");
    EXPECT_EQ(read_file(dest / "lib/deep/data.bin").size(), 200'000u);
    // The link keeps its relative text. A resolved path would name the staging folder and stop
    // working once that folder has taken the program folder's place.
    EXPECT_EQ(fs::read_symlink(dest / "share/current"), "../lib/deep");
    EXPECT_EQ(read_file(dest / "share/twice.txt"), "page");
    EXPECT_EQ(read_file(dest / "lib/page"), "page");
    EXPECT_EQ(read_file(dest / "first"), "later");
    struct stat st {};
    ASSERT_EQ(::stat((dest / "quorvane-launcher").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u); // set-id bits dropped
}

TEST(SelfUpdateUnpack, RefusesPathsAndLinksLeadingOut) {
    // The message names the entry as the archive spells it. In `esc`, `d/up` is the top folder, so
    // the `..` after it leaves the tree. `x/a` reads as `y/../..`, which on its own ends at the
    // top folder; once the next entry makes `x/y` a link to the top, the same text leads out. So a
    // link cannot be judged for good at the moment it is met.
    struct Case {
        std::vector<ArchiveEntry> entries;
        std::string error;
    } cases[] = {
        {{{"../escape", "x"}}, "The update archive holds an unsafe path: ../escape"},
        {{{"/abs", "x"}}, "The update archive holds an unsafe path: /abs"},
        {{{"a/../../escape", "x"}}, "The update archive holds an unsafe path: a/../../escape"},
        {{{"up", "", 0777, ArchiveEntry::Kind::Symlink, "../outside"}},
         "The update archive holds a link that leads out of it: up"},
        {{{"a/up", "", 0777, ArchiveEntry::Kind::Symlink, "../../outside"}},
         "The update archive holds a link that leads out of it: a/up"},
        {{{"abs", "", 0777, ArchiveEntry::Kind::Symlink, "/etc"}},
         "The update archive holds a link that leads out of it: abs"},
        {{{"inner", "", 0755, ArchiveEntry::Kind::Folder},
          {"link", "", 0777, ArchiveEntry::Kind::Symlink, "inner"},
          {"link/file", "x"}},
         "The update archive leads through a file or link: link/file"},
        {{{"hard", "", 0644, ArchiveEntry::Kind::Hardlink, "../outside"}},
         "The update archive holds a link that leads out of it: hard"},
        // Each link's text stays inside; through the earlier one the second leads out.
        {{{"d", "", 0755, ArchiveEntry::Kind::Folder},
          {"d/up", "", 0777, ArchiveEntry::Kind::Symlink, ".."},
          {"esc", "", 0777, ArchiveEntry::Kind::Symlink, "d/up/.."}},
         "The update archive holds a link that leads out of it: esc"},
        {{{"d/e/up", "", 0777, ArchiveEntry::Kind::Symlink, "../.."},
          {"d/esc", "", 0777, ArchiveEntry::Kind::Symlink, "e/up/../outside"}},
         "The update archive holds a link that leads out of it: d/esc"},
        // Through a chain of links.
        {{{"a", "", 0777, ArchiveEntry::Kind::Symlink, "."},
          {"b", "", 0777, ArchiveEntry::Kind::Symlink, "a/a/a"},
          {"c", "", 0777, ArchiveEntry::Kind::Symlink, "b/../outside"}},
         "The update archive holds a link that leads out of it: c"},
        // The link that makes an earlier one lead out comes after it.
        {{{"x/a", "", 0777, ArchiveEntry::Kind::Symlink, "y/../.."},
          {"x/y", "", 0777, ArchiveEntry::Kind::Symlink, ".."}},
         "The update archive holds a link that leads out of it: x/a"},
        {{{"loop1", "", 0777, ArchiveEntry::Kind::Symlink, "loop2"},
          {"loop2", "", 0777, ArchiveEntry::Kind::Symlink, "loop1"},
          {"far", "", 0777, ArchiveEntry::Kind::Symlink, "loop1/x"}},
         "The update archive holds a link that leads out of it: far"},
        // Hard links: only to a regular file unpacked before, never through a link.
        {{{"d", "", 0755, ArchiveEntry::Kind::Folder},
          {"d/up", "", 0777, ArchiveEntry::Kind::Symlink, ".."},
          {"hard", "", 0644, ArchiveEntry::Kind::Hardlink, "d/up/keep"},
          {"keep", "k"}},
         "The update archive holds a link that leads out of it: hard"},
        {{{"later", "", 0644, ArchiveEntry::Kind::Hardlink, "file"}, {"file", "f"}},
         "The update archive holds a link that leads out of it: later"},
        {{{"d", "", 0755, ArchiveEntry::Kind::Folder},
          {"hard", "", 0644, ArchiveEntry::Kind::Hardlink, "d"}},
         "The update archive holds a link that leads out of it: hard"},
        {{{"inner", "", 0777, ArchiveEntry::Kind::Symlink, "."},
          {"hard", "", 0644, ArchiveEntry::Kind::Hardlink, "inner"}},
         "The update archive holds a link that leads out of it: hard"},
        {{{"twice", "1"}, {"twice", "2"}}, "The update archive names twice twice."},
        {{}, "The update archive is empty."},
    };
    for (const auto& c : cases) {
        TempDir t;
        // dest lies one level inside the temporary folder, so that `../outside` names a real file
        // and `../escape` a place that can be looked at afterwards.
        const fs::path dest = t.path() / "dest";
        fs::create_directories(dest);
        write_file(t.path() / "outside", "keep");
        auto r = updater::unpack_tar_gz(make_tar_gz(c.entries), dest);
        EXPECT_EQ(r ? "" : r.error(), c.error);
        // The message alone would not show whether something was written before the refusal, so
        // the places outside dest are checked too.
        EXPECT_EQ(read_file(t.path() / "outside"), "keep");
        EXPECT_FALSE(fs::exists(t.path() / "escape"));
    }
    // Not an archive, and one that libarchive refuses without a message of its own (a cut tar
    // stream, found by the fuzz target).
    const auto silent = crypto::base64_decode(
        "H4sIAAAAAAACA+3XQQ7CIBQEUNaeosa15YNAz0O1SZu2GKl4ftGVNqaJJhCTztvAjsXkD1BylhxFldbPNZqvH/ZG"
        "kGSFZhmE6Wp9PJKtU8kv4exv1jX7wQZ3bBufP38h3/MXQhliBSH/5HZbXneOT+2GwSrnf+jqxHfAD/1vNKH/8+U/"
        "Wt8nKP6X/I1SC/mLWf8TqQP6P4cRFbj6/nd9+v5fnn+az38l4/tfpq8m9D9vrT/9X/6P/59A/gAAAAAAAAAAAAAA"
        "AF+7AwAA");
    // Stops the test if the text did not decode, because the loop below dereferences the result.
    ASSERT_TRUE(silent);
    for (const std::string& bytes : {std::string("not an archive"), *silent}) {
        TempDir t;
        auto r = updater::unpack_tar_gz(bytes, t.path());
        // An error is required first, and then just its beginning is compared, since what follows
        // the colon depends on what libarchive has to say.
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("The update archive cannot be read: ")) << r.error();
    }
}

// What the archive says of a mode is narrowed by the file-creation mask, and group and world never
// keep write permission, for files and folders alike (a folder named after its contents too).
TEST(SelfUpdateUnpack, ModesAreNarrowedByTheFileCreationMask) {
    // A file gets the archived mode without the mask's bits and without 022. A folder gets the
    // same after 0700 has been added, so its owner can list and fill it. For 0666 under mask 022
    // the file gets 0644, and the folder gets 0766 less 022, which is 0744. Under mask 0, 0777
    // still gives 0755 for both.
    struct Case {
        mode_t umask;
        mode_t archived;
        mode_t file;
        mode_t folder;
    } cases[] = {
        {022, 0777, 0755, 0755}, {022, 0666, 0644, 0744}, {022, 0555, 0555, 0755},
        {0, 0777, 0755, 0755},   {0, 0664, 0644, 0744},   {027, 0777, 0750, 0750},
        {077, 0777, 0700, 0700}, {077, 0644, 0600, 0700}, {002, 0775, 0755, 0755},
    };
    // umask can be read only by setting it, so the value it hands back is kept and put in place
    // again at the end. The mask belongs to the whole process, and later tests create files too.
    const mode_t before = ::umask(022);
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("umask {:03o}, archived {:03o}", c.umask, c.archived));
        TempDir t;
        const fs::path dest = t.path() / "dest";
        // Made while the mask is still 022, so that the case's mask acts on the unpacking and not
        // on the set-up.
        fs::create_directories(dest);
        ::umask(c.umask);
        const int archived = static_cast<int>(c.archived);
        // `later/` comes after a file inside it, so the folder exists already when its mode is
        // read and must still be given it. The folders of `made/on/the/way` have no entry of their
        // own.
        auto r = updater::unpack_tar_gz(
            make_tar_gz({{"program", "#!/bin/sh\n", archived},
                         {"folder/", "", archived, ArchiveEntry::Kind::Folder},
                         {"later/inside", "x", archived},
                         {"later/", "", archived, ArchiveEntry::Kind::Folder},
                         {"made/on/the/way", "y", archived}}),
            dest);
        ::umask(022);
        ASSERT_TRUE(r) << r.error();
        // Looks at the entry itself, without following a link, and keeps all twelve mode bits, so
        // that a set-id or sticky bit left over would show as a difference.
        const auto mode_of = [&](const char* rel) {
            struct stat st {};
            EXPECT_EQ(::lstat((dest / rel).c_str(), &st), 0) << rel;
            return st.st_mode & 07777;
        };
        EXPECT_EQ(mode_of("program"), c.file);
        EXPECT_EQ(mode_of("later/inside"), c.file);
        EXPECT_EQ(mode_of("made/on/the/way"), c.file);
        EXPECT_EQ(mode_of("folder"), c.folder);
        EXPECT_EQ(mode_of("later"), c.folder);
        // A folder that the archive never names has no archived mode and starts from 0755: mask
        // 077 narrows that to 0700, and mask 0 leaves it as it is.
        EXPECT_EQ(mode_of("made/on"), 0755 & ~c.umask);
    }
    ::umask(before);
}

namespace {

// What an install cut short while it unpacked leaves at the staging name.
void leave_interrupted_unpack(const fs::path& stage) {
    // The marker has to hold this application's identifier; its name alone does not make the
    // folder the updater's own. The file beside it stands for an unpack that stopped halfway.
    write_file(stage / platform::linux_backend::FolderSelfInstaller::staging_marker,
               std::string(config::identifier) + "\n");
    write_file(stage / "share/half.txt", "ha");
}

// An installed program ready to be updated: an executable, a file that the new archives do not
// carry, and the program marker. `t` must be declared before `folder`, whose initialiser uses its
// path.
struct ProgramFolder {
    TempDir t;
    fs::path folder = t.path() / "lib" / "quorvane-launcher";
    ProgramFolder() {
        write_file(folder / "quorvane-launcher", "old program");
        fs::permissions(folder / "quorvane-launcher", fs::perms::owner_all);
        write_file(folder / "old-only.txt", "old");
        mark_program_folder(folder);
    }
    // Makes a new installer on each call, so nothing kept inside one object reaches the next. What
    // ready() and install() find has to come from the arguments and the disk.
    platform::linux_backend::FolderSelfInstaller installer(std::vector<std::string> argv = {}) {
        return {folder, "quorvane-launcher", std::move(argv)};
    }
    bool untouched() const {
        // Besides the old files, this asks for a free staging name, a hidden sibling of the
        // program folder, so a failed install that leaves its folder behind does not count as
        // untouched.
        return read_file(folder / "quorvane-launcher") == "old program" &&
               fs::exists(folder / "old-only.txt") &&
               !fs::exists(folder.parent_path() / ".quorvane-launcher.update-staging");
    }
};

} // namespace

TEST(SelfUpdateInstall, ReplacesTheWholeProgramFolder) {
    ProgramFolder f;
    // The archive carries the marker because the unpacked folder itself becomes the program
    // folder. Without it the next update would find a folder that it must not replace.
    auto archive = make_tar_gz({{"quorvane-launcher", "new program", 0755},
                                {"share/page.txt", "page"},
                                program_marker_entry()});
    ASSERT_TRUE(f.installer().ready());
    auto installed = f.installer().install(archive);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_file(f.folder / "quorvane-launcher"), "new program");
    EXPECT_EQ(read_file(f.folder / "share/page.txt"), "page");
    // A file that the new release lacks is gone: the folder is exchanged as a whole, not written
    // over file by file.
    EXPECT_FALSE(fs::exists(f.folder / "old-only.txt"));
    EXPECT_FALSE(fs::exists(f.installer().staging()));
    // The new folder is a program folder in turn.
    EXPECT_TRUE(f.installer().ready());
}

// The folders flushed while `flushed_folders_on` is set, by the path they had then: a folder
// entry that never reached the disk cannot be seen afterwards, only its flush can.
namespace {
// The flag is atomic and the set has a lock because fsync may be called from any thread. The flag
// keeps flushes outside the observed install out of the record.
std::atomic<bool> flushed_folders_on{false};
std::mutex flushed_folders_lock;
std::set<std::string> flushed_folders;
} // namespace

// A definition in the test program is found by the dynamic linker before the C library's, so the
// installer's flushes pass through here without a hook of its own.
extern "C" int fsync(int fd) {
    using Real = int (*)(int);
    // RTLD_NEXT asks for the definition that comes after this one. An ordinary lookup would find
    // this function again, and the call at the end would recurse without end.
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fsync"));
    struct stat st {};
    if (flushed_folders_on && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        std::error_code ec;
        // This link gives the path that the open folder has at this moment. After the exchange the
        // same folder would show the program folder's path, so a staging path in the set proves
        // that the flush came before it.
        auto path = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
        std::lock_guard lock(flushed_folders_lock);
        flushed_folders.insert(path.string());
    }
    // The real flush still runs, and runs last, so that its result and errno reach the caller as
    // they are.
    return real(fd);
}

// After a crash the new program is whole: every folder of the unpacked tree had its entries
// flushed before the exchange, not only the top one.
TEST(SelfUpdateInstall, EveryUnpackedFolderIsFlushedBeforeTheExchange) {
    ProgramFolder f;
    auto archive = make_tar_gz({{"quorvane-launcher", "new program", 0755},
                                {"share/page.txt", "page"},
                                {"share/art/deep/moss.png", "moss"},
                                {"lib/plugin.so", "plugin"},
                                program_marker_entry()});
    const fs::path stage = f.installer().staging();
    // The record is emptied first and kept only while install() runs, so each path in it comes
    // from this install.
    flushed_folders.clear();
    flushed_folders_on = true;
    auto installed = f.installer().install(archive);
    flushed_folders_on = false;
    ASSERT_TRUE(installed) << installed.error();
    // `share/art` is made merely on the way to a deeper file and has no entry in the archive, yet
    // it must be flushed like the others. The set may hold further folders; the test asks for
    // these five.
    for (const fs::path& folder :
         {stage, stage / "share", stage / "share/art", stage / "share/art/deep", stage / "lib"})
        EXPECT_TRUE(flushed_folders.contains(folder.string())) << "not flushed: " << folder;
}

TEST(SelfUpdateInstall, FailuresLeaveTheOldProgramInPlace) {
    // A program without execute permission is reported like a missing one, and so is a marker that
    // is a link, even though the link leads to a file inside the archive.
    struct Case {
        std::string archive;
        std::string error_start;
    } cases[] = {
        {make_tar_gz({{"other-program", "x", 0755}}),
         "The update archive holds no quorvane-launcher program."},
        {make_tar_gz({{"quorvane-launcher", "not executable", 0644}}),
         "The update archive holds no quorvane-launcher program."},
        {make_tar_gz({{"quorvane-launcher", "new", 0755}, {"../x", "x"}}),
         "The update archive holds an unsafe path: ../x"},
        {make_tar_gz({{"quorvane-launcher", "no marker", 0755}}),
         "The update archive holds no .lantern-program-folder marker."},
        {make_tar_gz({{"quorvane-launcher", "new", 0755},
                      {".lantern-program-folder", "", 0777, ArchiveEntry::Kind::Symlink,
                       "quorvane-launcher"}}),
         "The update archive holds no .lantern-program-folder marker."},
        {"garbage", "The update archive cannot be read: "},
    };
    for (const auto& c : cases) {
        ProgramFolder f;
        // A staging folder left by an interrupted install is cleared first.
        leave_interrupted_unpack(f.installer().staging());
        auto r = f.installer().install(c.archive);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
        // Covers the clean-up as well: neither this install's unpacked files nor the interrupted
        // folder put there above may remain at the staging name.
        EXPECT_TRUE(f.untouched());
    }
}

namespace {

// Every entry under `root` by relative path: its kind, permission bits and contents (a link's
// target), so that two looks at a folder compare byte for byte.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // Paths are kept relative, so that trees in different places can be equal. The program file of
    // make_players_folder is recorded as `100700 my own script`: type and permissions in octal,
    // then the contents. Times and owners are not recorded, so a change in them goes unnoticed.
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::path& p = it->path();
        struct stat st {};
        // lstat describes a link itself, and the iterator does not enter links to folders by
        // default. A linked folder is thus recorded by its target's path and not by what it holds.
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        std::string what = fmt::format("{:o} ", st.st_mode);
        if (S_ISLNK(st.st_mode))
            what += fs::read_symlink(p).string();
        else if (S_ISREG(st.st_mode))
            what += read_file(p);
        out[p.lexically_relative(root).string()] = what;
    }
    return out;
}

// A player's own folder: none of the launcher's markers, files, a subfolder and a link.
void make_players_folder(const fs::path& at) {
    // This file bears the program's name and is made executable below, so the folder differs from
    // a program folder by the missing marker and not by a missing program.
    write_file(at / "quorvane-launcher", "my own script");
    write_file(at / "notes/raid.txt", "bring flasks");
    write_file(at / "Saved.lua", "SavedVars = { raid = true }");
    fs::permissions(at / "quorvane-launcher", fs::perms::owner_all);
    fs::create_symlink("notes/raid.txt", at / "latest");
}

// Holds the two things that install() insists on, an executable program and the marker, so that a
// refusal in the tests using it comes from the folders on disk and not from the archive.
const std::string new_release =
    make_tar_gz({{"quorvane-launcher", "new program", 0755}, program_marker_entry()});

// Puts a player's folder in the program folder's place at one step of the install, as another
// program could while the archive is unpacked; the program folder itself is moved aside.
class ReplacingInstaller : public platform::linux_backend::FolderSelfInstaller {
public:
    // The base is constructed before the members, so it must be given a copy of `folder`. Moving
    // the path into the base would leave nothing dependable for folder_.
    ReplacingInstaller(fs::path folder, Step when, fs::path aside)
        : FolderSelfInstaller(folder, "quorvane-launcher", {}), folder_(std::move(folder)),
          when_(when), aside_(std::move(aside)) {}

private:
    // Called from inside install() as it gets to a step, so the folders change at a known moment,
    // without a second thread or a race against the clock.
    void reached(Step step) override {
        if (step != when_)
            return;
        // The program folder has to go first, as its name must be free for the player's folder.
        // Keeping it aside lets the test show that the old program survived.
        fs::rename(folder_, aside_);
        make_players_folder(folder_);
    }
    fs::path folder_;
    Step when_;
    fs::path aside_;
};

} // namespace

// A folder put in the program folder's place while the update unpacks is never swapped out, and
// neither this update nor the next deletes it.
TEST(SelfUpdateInstall, AFolderPutInTheProgramsPlaceIsKept) {
    using Step = ReplacingInstaller::Step;
    // At Exchanging the player's folder arrives after any check made ahead of that step, so an
    // install that looked only earlier would swap it out unnoticed. Both steps must end with the
    // same refusal and the same state on disk.
    for (const Step when : {Step::Unpacked, Step::Exchanging}) {
        SCOPED_TRACE(when == Step::Unpacked ? "after the unpack" : "right before the exchange");
        ProgramFolder f;
        TempDir reference;
        make_players_folder(reference.path() / "players");
        // The expected state comes from a second copy in another place, because f.folder receives
        // the player's folder only in the middle of the install.
        const auto players = snapshot(reference.path() / "players");
        ReplacingInstaller installer(f.folder, when, f.t.path() / "moved-program");

        auto r = installer.install(new_release);
        EXPECT_EQ(r ? "" : r.error(),
                  fmt::format("Could not install the update: while it was unpacked, {} was "
                              "replaced by a folder that Mossbury\u2019s Lantern did not install; "
                              "that folder was left as it is.",
                              f.folder.string()));
        EXPECT_EQ(snapshot(f.folder), players);
        EXPECT_FALSE(fs::exists(f.installer().staging()));
        EXPECT_EQ(read_file(f.t.path() / "moved-program/quorvane-launcher"), "old program");

        // The next update finds a folder that is not a program folder and leaves it alone.
        auto next = f.installer().install(new_release);
        EXPECT_FALSE(next);
        EXPECT_EQ(snapshot(f.folder), players);
        EXPECT_FALSE(fs::exists(f.installer().staging()));
    }
}

// At the staging name, only the updater's own folders are removed: anything else is named in the
// refusal, before the download and at the install, and stays byte for byte.
TEST(SelfUpdateInstall, OnlyTheUpdatersOwnFoldersAtTheStagingNameAreRemoved) {
    // `arrange` puts something at the staging name, with `elsewhere` as a place for a link's
    // target. `removed` tells whether it counts as the updater's own: a staging marker with this
    // application's identifier, a program marker, or a folder with nothing in it.
    struct Case {
        const char* name;
        std::function<void(const fs::path& stage, const fs::path& elsewhere)> arrange;
        bool removed;
    } cases[] = {
        {"an install cut short while it unpacked",
         [](const fs::path& stage, const fs::path&) { leave_interrupted_unpack(stage); }, true},
        {"the program folder an earlier update swapped out",
         [](const fs::path& stage, const fs::path&) {
             // An exchange leaves the old program folder at the staging name, so this one carries
             // the program marker and no staging marker. Both kinds of marker must be recognised,
             // or an update interrupted after the exchange would block the next one.
             write_file(stage / "quorvane-launcher", "older program");
             mark_program_folder(stage);
         },
         true},
        {"an empty folder",
         [](const fs::path& stage, const fs::path&) { fs::create_directories(stage); }, true},
        {"a player's folder",
         [](const fs::path& stage, const fs::path&) { make_players_folder(stage); }, false},
        {"a player's folder with a staging mark of another application",
         [](const fs::path& stage, const fs::path&) {
             // The staging marker is present under the right name but names another application,
             // so its contents have to be read before the folder may be removed.
             make_players_folder(stage);
             write_file(stage / platform::linux_backend::FolderSelfInstaller::staging_marker,
                        "org.example.other\n");
         },
         false},
        {"a file", [](const fs::path& stage, const fs::path&) { write_file(stage, "a file"); },
         false},
        {"a link to a marked folder",
         [](const fs::path& stage, const fs::path& elsewhere) {
             // The target is marked and would pass if the link were followed. The link itself is
             // not a folder that the updater made, and clearing through it would delete files in
             // another place.
             make_players_folder(elsewhere);
             mark_program_folder(elsewhere);
             fs::create_directory_symlink(elsewhere, stage);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramFolder f;
        const fs::path stage = f.installer().staging();
        const fs::path elsewhere = f.t.path() / "elsewhere";
        c.arrange(stage, elsewhere);
        // Covers the whole temporary folder: the program, the staging name and `elsewhere`. A
        // deletion that went through the link would show here too.
        const auto there = snapshot(f.t.path());
        if (c.removed) {
            EXPECT_TRUE(f.installer().ready());
            // The leftovers must be cleared before the unpack, not mixed with it, or old entries
            // such as share/half.txt would end up in the new program folder.
            auto r = f.installer().install(new_release);
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(read_file(f.folder / "quorvane-launcher"), "new program");
            EXPECT_FALSE(fs::exists(stage));
            continue;
        }
        const std::string refusal =
            fmt::format("The update cannot use {}: it is not a folder that Mossbury\u2019s Lantern "
                        "made. Move it elsewhere and try again.",
                        stage.string());
        // Asked before install(), and with the same words expected from both, so the user learns
        // of the obstacle without waiting for a download.
        auto ready = f.installer().ready();
        EXPECT_EQ(ready ? "" : ready.error(), refusal);
        auto r = f.installer().install(new_release);
        EXPECT_EQ(r ? "" : r.error(), refusal);
        EXPECT_EQ(snapshot(f.t.path()), there);
    }
}

TEST(SelfUpdateInstall, RestartRunsTheInstalledProgramWithTheArguments) {
    ProgramFolder f;
    const fs::path marker = f.t.path() / "ran";
    // The new program is a script that writes down how it was started. A script run through its #!
    // line sees the path it was started by as $0, so the file shows the full path in the program
    // folder, although the first argument given to the installer is a bare name.
    auto archive = make_tar_gz(
        {{"quorvane-launcher", "#!/bin/sh\necho \"$0 $1\" > '" + marker.string() + "'\n", 0755},
         program_marker_entry()});
    auto installer = f.installer({"quorvane-launcher", "--second"});
    ASSERT_TRUE(installer.install(archive));
    // A successful restart() replaces the process it runs in, so it is called in a child while the
    // test itself waits.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Coming back from restart() means that it failed, which status 99 reports. _exit runs no
    // destructors or exit handlers, so the child cannot clear away the test's folders or repeat
    // the test program's output.
    if (pid == 0) {
        (void)installer.restart();
        ::_exit(99);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(marker), (f.folder / "quorvane-launcher").string() + " --second\n");
}

// The new program gets this one's standard streams and none of its other descriptors; when the
// program cannot be started, this one goes on with all of its descriptors open.
TEST(SelfUpdateInstall, RestartHandsOnTheStandardStreamsOnly) {
    ProgramFolder f;
    const fs::path marker = f.t.path() / "ran";
    auto archive = make_tar_gz(
        {{"quorvane-launcher",
          "#!/bin/sh\nfor fd in 0 1 2 40; do\n"
          "  if [ -e /proc/$$/fd/$fd ]; then echo \"$fd open\"; else echo \"$fd closed\"; fi\n"
          "done > '" +
              marker.string() + "'\n",
          0755},
         program_marker_entry()});
    ASSERT_TRUE(f.installer().install(archive));

    // Each restart in a child of its own, as it replaces the process it runs in. The child's
    // descriptor 40 is a pipe without close-on-exec, as a library might leave one.
    auto in_child = [](const std::function<int(int read_end)>& run) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            int ends[2];
            // dup2 leaves close-on-exec unset on the new descriptor, so 40 would pass into the new
            // program unless restart() prevents it. Status 98 marks a failed set-up and stays
            // apart from the 99 of a restart that came back.
            if (::pipe(ends) != 0 || ::dup2(ends[1], 40) != 40)
                ::_exit(98);
            ::_exit(run(ends[0]));
        }
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        // -1 stands for a child ended by a signal; it cannot be mistaken for an exit status, which
        // lies between 0 and 255.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // The 0 is the script's own exit status: had restart() come back, the child would have left
    // with 99.
    EXPECT_EQ(in_child([&](int) {
                  (void)f.installer().restart();
                  return 99;
              }),
              0);
    EXPECT_EQ(read_file(marker), "0 open\n1 open\n2 open\n40 closed\n");

    // A program that is not there: the restart fails and the pipe still carries a byte.
    EXPECT_EQ(
        in_child([&](int read_end) {
            platform::linux_backend::FolderSelfInstaller missing(f.folder, "no-such-program", {});
            auto r = missing.restart();
            // Each kind of failure has its own status: 1 for a restart with the wrong result or
            // message, 2 for a pipe that no longer works.
            if (r || r.error() != "Could not restart the launcher: No such file or directory")
                return 1;
            char byte = 0;
            // One byte fits in the pipe's buffer, so the same process can write and then read
            // without blocking. Had restart() closed descriptor 40 before the failed start, the
            // write would return -1 and the child would leave with 2.
            return ::write(40, "x", 1) == 1 && ::read(read_end, &byte, 1) == 1 && byte == 'x' ? 0
                                                                                              : 2;
        }),
        0);
}
