// The release check and the remote install against the test service: signed deliveries, the
// channel choice, the merge of core and guides, the download cache and the progress events.
#include "remote.hpp"

#include "install_fixture.hpp"
#include "lantern_testing/peak_memory.hpp"
#include "lantern_testing/small_disk.hpp"
#include "qv_auction_ingest/signing.hpp"
#include "qv_wow_paths/components.hpp"

#include <algorithm>
#include <set>
#include <thread>

using namespace install_fixture;
using lantern_testing::Ed25519Key;
using lantern_testing::make_release;
using lantern_testing::read_file;
using lantern_testing::Reply;
using lantern_testing::signed_by;
using lantern_testing::write_file;
using qv_auction_ingest::signing::sha256_hex;
using qv_release::ReleaseManifest;
using qv_release::Tier;

namespace {

struct RemoteFixture : InstallFixture {
    std::expected<commands::CheckedInstall, std::string>
    check(std::optional<Channel> override = std::nullopt) {
        return commands::checked(*launcher, override, key.public_hex());
    }

    std::expected<Checked, std::string> install(std::optional<Channel> override = std::nullopt) {
        auto found = wow::find(root);
        EXPECT_TRUE(found);
        return commands::install_remote(*launcher, app, *found, override, key.public_hex());
    }

    std::size_t blob_requests() const {
        std::size_t n = 0;
        for (const auto& r : service.requests())
            n += r.path.starts_with("/v1/launcher/blobs/");
        return n;
    }

    // A release of a core addon with `a` and a guide addon with `b`, served with a round trip of
    // `delay` for every request, as over a real network.
    void publish_pair(const Files& a, const Files& b, std::chrono::milliseconds delay) {
        publish("stable", "1.0.0",
                {{"Reruzaded", {Tier::Free, a}}, {"Reruzaded_Guides_A", {Tier::Pro, b}}});
        service.set_request_delay(delay);
    }

    // Signs out when the page receives its `n`th event.
    void sign_out_at_event(int n) {
        app.on_emit = [this, n, events = 0]() mutable {
            if (++events == n) {
                EXPECT_TRUE(launcher->sign_out());
            }
        };
    }

    // Every file of the download cache holds the bytes its name gives: nothing wrong cached,
    // nothing half-written left behind. How many there are.
    std::size_t whole_cache_files(const fs::path& cache, const std::string& what) const {
        std::size_t n = 0;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(cache, ec)) {
            EXPECT_EQ(sha256_hex(read_file(entry.path())), entry.path().filename().string())
                << what;
            ++n;
        }
        return n;
    }

    History history() const {
        auto h = sync::parse_history(read_file(Checked::history_path(data, addons)));
        EXPECT_TRUE(h);
        return h ? *h : History{};
    }
};

// `count` files of distinct content and sizes under Data/.
Files many_files(int count, const std::string& tag) {
    Files out;
    for (int i = 0; i < count; ++i)
        out[fmt::format("Data/F{:03}.lua", i)] = fmt::format("-- {} {}\n", tag, i) +
                                                  std::string(static_cast<std::size_t>(i), 'x');
    return out;
}

std::string blob_path(Tier tier, const std::string& content) {
    return fmt::format("/v1/launcher/blobs/{}/{}", qv_release::tier_name(tier),
                       sha256_hex(content));
}

} // namespace

TEST(ChannelChoice, Table) {
    using C = Channel;
    struct Case {
        C saved;
        std::optional<C> override;
        bool beta;
        std::optional<C> want; // none: refused
    };
    const Case cases[] = {
        {C::Beta, std::nullopt, true, C::Beta},    {C::Beta, std::nullopt, false, C::Stable},
        {C::Local, std::nullopt, true, C::Local},  {C::Stable, C::Beta, true, C::Beta},
        {C::Stable, C::Beta, false, std::nullopt}, {C::Beta, C::Stable, true, C::Stable},
        {C::Beta, C::Stable, false, C::Stable},    {C::Stable, C::Local, true, C::Local},
        {C::Beta, C::Local, false, C::Stable},
    };
    for (const auto& c : cases) {
        auto got = commands::choose_channel(c.saved, c.override, c.beta);
        if (c.want) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, *c.want);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), "Canary access required");
        }
    }
}

TEST_F(RemoteFixture, CheckRefusals) {
    // The credential store cannot be read: its message, not a request to sign in.
    store->failing = true;
    EXPECT_NE(check().error().find(
                  "Could not access secure credential storage. Unlock it and try again."),
              std::string::npos);
    store->failing = false;
    // Not signed in.
    EXPECT_EQ(check().error(), "Sign in to continue");
    sign_in();

    // No folder saved, or one that is no longer a game folder.
    ASSERT_TRUE(launcher->update_settings([](Settings& s) { s.wow_root.reset(); }));
    EXPECT_EQ(check().error(), commands::no_game_message);
    ASSERT_TRUE(launcher->update_settings([&](Settings& s) { s.wow_root = temp / "game"; }));
    fs::remove(root / ".flavor.info");
    EXPECT_EQ(check().error(), commands::no_game_message);
    write_file(root / ".flavor.info", lantern_testing::forever_flavor);

    // The account cannot be read.
    service.fail("GET", "/v1/launcher/me", Reply{500, "{}"}, 1);
    EXPECT_EQ(check().error(), ApiError::from_status(500).text());

    // A saved "beta" without the beta right is checked as stable; only asking for it is refused.
    service.set_account_json(plain_account);
    ASSERT_TRUE(launcher->update_settings([](Settings& s) { s.channel = Channel::Beta; }));
    publish("stable", "1.0.0", {{"Reruzaded", {Tier::Free, core_files}}});
    auto c = check();
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->checked.channel, "stable");
    EXPECT_EQ(service.requests_to("/v1/manifests/releases/beta").size(), 0u);
    EXPECT_EQ(check(Channel::Beta).error(), "Canary access required");

    // The single manifest: another signer, another channel, a failed fetch.
    Ed25519Key other;
    auto m = make_release("stable", "1.0.1", {{"Reruzaded", {Tier::Free, core_files}}});
    service.set_release("stable", lantern_testing::manifest_json(signed_by(m, other)), {}, {});
    EXPECT_EQ(check().error(),
              "the release could not be verified (release manifest signature does not verify)");
    auto wrong = make_release("beta", "1.0.1", {{"Reruzaded", {Tier::Free, core_files}}});
    service.set_release("stable", lantern_testing::manifest_json(signed_by(wrong, key)), {}, {});
    EXPECT_EQ(check().error(), "expected a stable release, received beta");
    service.fail("GET", "/v1/manifests/releases/stable", Reply{503, "{}"}, 1);
    EXPECT_EQ(check().error(), ApiError::from_status(503).text());

    // The service no longer knows the token.
    service.expire_access_tokens();
    EXPECT_EQ(check().error(), "Sign in to continue");
}

TEST_F(RemoteFixture, CheckPlansAndCarriesRevisions) {
    sign_in();
    service.set_account_json(beta_account);
    ASSERT_TRUE(launcher->update_settings([](Settings& s) { s.channel = Channel::Beta; }));
    auto m = make_release("beta", "2.0.0", {{"Reruzaded", {Tier::Free, core_files}}});
    service.set_release("beta", lantern_testing::manifest_json(signed_by(m, key)),
                        std::string(40, 'b'), std::string(40, 'c'));
    auto c = check();
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->checked.release, "2.0.0");
    EXPECT_EQ(c->checked.channel, "beta");
    EXPECT_EQ(c->checked.revisions[0], std::string(40, 'b'));
    EXPECT_EQ(c->checked.revisions[1], std::string(40, 'c'));
    EXPECT_EQ(c->checked.plan.download_files, 2u);
    EXPECT_TRUE(qv_wow_paths::same_path(c->install.root, root));
    // A check writes nothing.
    EXPECT_FALSE(fs::exists(data / "blobs"));
    EXPECT_FALSE(fs::exists(Checked::history_path(data, addons)));
    EXPECT_FALSE(fs::exists(addons / "Reruzaded"));
}

// The merge of a split delivery and its refusals, in the order they are checked.
TEST_F(RemoteFixture, SplitDelivery) {
    const Files old_guide = {{"Old.lua", "old"}};
    auto core = signed_by(make_release("stable", "1.4.0",
                                       {{"Reruzaded", {Tier::Free, core_files}},
                                        {"Reruzaded_Guides_Elwynn", {Tier::Pro, old_guide}},
                                        {"Reruzaded_Guides_Gone", {Tier::Pro, old_guide}}}),
                          key);
    auto guides = signed_by(make_release("stable", "12",
                                         {{"Reruzaded_Guides_Elwynn", {Tier::Pro, guide_files}},
                                          {"Reruzaded_Extra", {Tier::Free, core_files}}}),
                            key);
    const auto pk = key.public_hex();
    auto split = [&](ReleaseManifest c, ReleaseManifest g, std::uint32_t mn, std::uint32_t mx,
                     std::uint32_t f) {
        return Delivery::Split{std::move(c), std::move(g), mn, mx, f};
    };

    auto merged = sync::delivery(split(core, guides, 1, 3, 2), "stable", pk);
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_EQ(merged->release, "1.4.0+12");
    EXPECT_EQ(merged->signature_hex, "");
    EXPECT_EQ(merged->channel, "stable");
    EXPECT_EQ(merged->interface, core.interface);
    ASSERT_EQ(merged->addons.size(), 2u);
    EXPECT_EQ(merged->addons.at("Reruzaded"), core.addons.at("Reruzaded"));
    EXPECT_EQ(merged->addons.at("Reruzaded_Guides_Elwynn"),
              guides.addons.at("Reruzaded_Guides_Elwynn"));

    // Compatibility numbers: the bounds are inclusive, a zero minimum never fits.
    struct Numbers {
        std::uint32_t minimum, maximum, format;
        bool ok;
    };
    for (auto n : {Numbers{0, 0, 0, false}, Numbers{0, 3, 2, false}, Numbers{2, 5, 2, true},
                   Numbers{2, 5, 5, true}, Numbers{2, 5, 6, false}, Numbers{3, 5, 2, false}}) {
        auto r = sync::delivery(split(core, guides, n.minimum, n.maximum, n.format), "stable", pk);
        EXPECT_EQ(r.has_value(), n.ok) << n.minimum << " " << n.maximum << " " << n.format;
        if (!n.ok) {
            EXPECT_EQ(r.error(), "Incompatible guides and add-on");
        }
    }
    auto other_interface =
        signed_by(make_release("stable", "12",
                               {{"Reruzaded_Guides_Elwynn", {Tier::Pro, guide_files}}}, 11300),
                  key);
    EXPECT_EQ(sync::delivery(split(core, other_interface, 1, 3, 2), "stable", pk).error(),
              "Incompatible guides and add-on");

    // Missing components, checked only after compatibility.
    auto guides_without_guides = signed_by(
        make_release("stable", "12", {{"Reruzaded_Extra", {Tier::Free, core_files}}}), key);
    auto core_without_core = signed_by(
        make_release("stable", "1.4.0", {{"Reruzaded_Guides_A", {Tier::Pro, guide_files}}}), key);
    EXPECT_EQ(sync::delivery(split(core, guides_without_guides, 1, 3, 2), "stable", pk).error(),
              "Missing release component");
    EXPECT_EQ(sync::delivery(split(core_without_core, guides, 1, 3, 2), "stable", pk).error(),
              "Missing release component");
    EXPECT_EQ(sync::delivery(split(core, guides_without_guides, 0, 3, 2), "stable", pk).error(),
              "Incompatible guides and add-on");

    // Signatures and channels, with the bare texts of the split path.
    Ed25519Key other;
    auto bad_core = signed_by(core, other);
    auto bad_guides = signed_by(guides, other);
    EXPECT_EQ(sync::delivery(split(bad_core, guides, 1, 3, 2), "stable", pk).error(),
              "release manifest signature does not verify");
    EXPECT_EQ(sync::delivery(split(core, bad_guides, 1, 3, 2), "stable", pk).error(),
              "release manifest signature does not verify");
    EXPECT_EQ(sync::delivery(split(core, guides, 1, 3, 2), "beta", pk).error(),
              "Wrong release channel");
    auto beta_guides = guides;
    beta_guides.channel = "beta";
    EXPECT_EQ(
        sync::delivery(split(core, signed_by(beta_guides, key), 1, 3, 2), "stable", pk).error(),
        "Wrong release channel");
    // The core is checked before the guides.
    EXPECT_EQ(sync::delivery(split(bad_core, bad_guides, 0, 0, 0), "beta", pk).error(),
              "release manifest signature does not verify");
}

// A split delivery through the service, installed with its events, cache and history; then the
// same release again, which downloads nothing and keeps the records.
TEST_F(RemoteFixture, InstallSplitDeliveryThenNothingToDo) {
    sign_in();
    const std::map<std::string, AddonContent> core_addons = {
        {"Reruzaded", {Tier::Free, core_files}}};
    const std::map<std::string, AddonContent> guide_addons = {
        {"Reruzaded_Guides_Elwynn", {Tier::Pro, guide_files}}};
    lantern_testing::publish_files(service, core_addons);
    lantern_testing::publish_files(service, guide_addons);
    service.set_release(
        "stable",
        lantern_testing::split_json(signed_by(make_release("stable", "1.4.0", core_addons), key),
                                    signed_by(make_release("stable", "12", guide_addons), key)),
        std::string(40, '1'), std::string(40, '2'));

    auto done = install();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->release, "1.4.0+12");
    EXPECT_EQ(done->revisions[0], std::string(40, '1'));
    EXPECT_EQ(done->revisions[1], std::string(40, '2'));
    for (const auto& row : done->plan.addons)
        EXPECT_TRUE(row.state.up_to_date()) << row.name;
    EXPECT_EQ(read_file(addons / "Reruzaded" / "Core.lua"), "print(1)\n");
    EXPECT_EQ(read_file(addons / "Reruzaded_Guides_Elwynn" / "Route.lua"), "return {}\n");

    // Each addon starts with an event, then one per file as it arrives (in any order), totals
    // fixed for the whole install.
    std::vector<std::string> got;
    for (const auto& [name, payload] : app.events) {
        EXPECT_EQ(name, "sync-progress");
        got.push_back(payload);
    }
    const std::uint64_t total_bytes = [] {
        std::uint64_t n = 0;
        for (const auto* f : {&core_files, &guide_files})
            for (const auto& [p, c] : *f)
                n += c.size();
        return n;
    }();
    std::uint64_t files = 0, bytes = 0;
    std::size_t at = 0;
    for (const auto& [name, f] : {std::pair{std::string("Reruzaded"), core_files},
                                  std::pair{std::string("Reruzaded_Guides_Elwynn"), guide_files}}) {
        ASSERT_LT(at, got.size());
        EXPECT_EQ(got[at++], sync::progress_json(Progress{name, files, 4, bytes, total_bytes}));
        std::vector<std::size_t> left;
        for (const auto& [p, c] : f)
            left.push_back(c.size());
        while (!left.empty()) {
            ASSERT_LT(at, got.size());
            auto it = std::find_if(left.begin(), left.end(), [&](std::size_t size) {
                return got[at] ==
                       sync::progress_json(Progress{name, files + 1, 4, bytes + size, total_bytes});
            });
            ASSERT_NE(it, left.end()) << got[at];
            ++files;
            bytes += *it;
            left.erase(it);
            ++at;
        }
    }
    EXPECT_EQ(at, got.size());

    // Every file is in the cache under its hash.
    for (const auto* f : {&core_files, &guide_files})
        for (const auto& [p, c] : *f)
            EXPECT_EQ(read_file(data / "blobs" / sha256_hex(c)), c);

    // First installs: no previous release.
    History first = history();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first.at("Reruzaded").release, "1.4.0+12");
    EXPECT_EQ(first.at("Reruzaded").previous, std::nullopt);
    EXPECT_EQ(first.at("Reruzaded").digest, done->digests.at("Reruzaded"));

    // Nothing to do: no download, no event but the addon starts, the records kept as they were.
    app.events.clear();
    service.clear_log();
    auto again = install();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(blob_requests(), 0u);
    EXPECT_EQ(history(), first);
    for (const auto& row : again->plan.addons)
        EXPECT_TRUE(row.state.up_to_date());
}

TEST_F(RemoteFixture, CacheIsUsedAndRepaired) {
    sign_in();
    publish("stable", "1.0.0", {{"Reruzaded", {Tier::Free, core_files}}});
    ASSERT_TRUE(install());
    EXPECT_EQ(blob_requests(), 2u);

    // The folder is gone: the install comes from the cache alone.
    fs::remove_all(addons / "Reruzaded");
    service.clear_log();
    ASSERT_TRUE(install());
    EXPECT_EQ(blob_requests(), 0u);
    EXPECT_EQ(read_file(addons / "Reruzaded" / "Core.lua"), "print(1)\n");

    // A damaged cache file is not used: that one file is downloaded and the cache repaired.
    const auto damaged = data / "blobs" / sha256_hex("print(1)\n");
    write_file(damaged, "print(2)\n");
    fs::remove_all(addons / "Reruzaded");
    service.clear_log();
    ASSERT_TRUE(install());
    ASSERT_EQ(blob_requests(), 1u);
    EXPECT_EQ(service.requests().back().path, blob_path(Tier::Free, "print(1)\n"));
    EXPECT_EQ(read_file(damaged), "print(1)\n");
    EXPECT_EQ(read_file(addons / "Reruzaded" / "Core.lua"), "print(1)\n");
}

TEST_F(RemoteFixture, DownloadFailures) {
    sign_in();
    publish("stable", "1.0.0", {{"Reruzaded", {Tier::Free, core_files}}});

    // The service fails the file: the message names the addon, the file and the service's answer.
    service.fail("GET", blob_path(Tier::Free, "print(1)\n"), Reply{500, "{}"});
    auto failed = install();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              "Reruzaded: could not download Core.lua: " + ApiError::from_status(500).text());
    EXPECT_FALSE(fs::exists(addons / "Reruzaded"));
    EXPECT_FALSE(fs::exists(Checked::history_path(data, addons)));

    // Bytes that do not match the hash are neither cached nor installed.
    service.clear_faults();
    service.set_blob("free", sha256_hex("print(1)\n"), "tampered\n");
    failed = install();
    ASSERT_FALSE(failed);
    EXPECT_EQ(
        failed.error(),
        fmt::format("Reruzaded: Core.lua did not match its release digest (expected {}, got {})",
                    sha256_hex("print(1)\n"), sha256_hex("tampered\n")));
    EXPECT_FALSE(fs::exists(data / "blobs" / sha256_hex("print(1)\n")));
    EXPECT_FALSE(fs::exists(addons / "Reruzaded"));

    // The fetch refuses a hash that could not name a cache file, before any request.
    service.clear_log();
    for (std::string bad : {std::string("../settings.json"), std::string(63, 'a'),
                            std::string(64, 'g'), std::string(65, 'a')}) {
        EXPECT_EQ(commands::fetch_blob(*launcher, *launcher->session_marker(), Tier::Free, bad, 10)
                      .error(),
                  "Invalid content hash");
    }
    EXPECT_EQ(blob_requests(), 0u);
}

// A server that answers with more than a file's release entry gives is cut off at that size,
// whether the install downloads the file with the others ahead or alone (its cache file is
// damaged): the addon fails with the download's message, the long answer is not cached, and the
// client hangs up long before the whole answer was sent.
TEST_F(RemoteFixture, AnswerLongerThanItsEntryFailsTheFile) {
    sign_in();
    Files files = core_files;
    const std::string big(20'000, 'b');
    files["Data/Big.lua"] = big;
    publish("stable", "1.0.0", {{"Reruzaded", {Tier::Free, files}}});
    const fs::path cached = data / "blobs" / sha256_hex(big);
    const std::uint64_t served = 8 * 1024 * 1024;
    struct Case {
        const char* what;
        bool chunked; // else: announced in Content-Length, refused before the body is read
        bool alone;   // a damaged cache file leaves the file to the install's own fetch
    };
    for (const Case c :
         {Case{"announced, ahead", false, false}, Case{"chunked, ahead", true, false},
          Case{"announced, alone", false, true}, Case{"chunked, alone", true, true}}) {
        fs::remove_all(data / "blobs");
        if (c.alone)
            write_file(cached, "damaged");
        service.clear_faults();
        Reply longer;
        longer.content_type = "application/octet-stream";
        longer.sent = std::make_shared<std::atomic<std::uint64_t>>(0);
        if (c.chunked) {
            longer.filler = served;
            longer.chunked = true;
            longer.chunk_delay = 10ms; // the whole answer would take more than a second
        } else {
            longer.streamed = served;
        }
        service.fail("GET", blob_path(Tier::Free, big), longer);
        auto failed = install();
        ASSERT_FALSE(failed) << c.what;
        EXPECT_EQ(failed.error(),
                  "Reruzaded: could not download Data/Big.lua: " +
                      ApiError::network("response body is larger than 20000 bytes").text())
            << c.what;
        EXPECT_FALSE(fs::exists(addons / "Reruzaded")) << c.what;
        if (c.alone) {
            EXPECT_EQ(read_file(cached), "damaged") << c.what;
        } else {
            EXPECT_FALSE(fs::exists(cached)) << c.what;
            whole_cache_files(data / "blobs", c.what);
        }
        // What the service got out before the client hung up: a piece or two of 64 KiB (each
        // 10 ms apart), not the answer.
        if (c.chunked) {
            EXPECT_LE(longer.sent->load(), served / 16) << c.what;
        }
    }
}

// The downloads run ahead of the installs, so the second addon's files are on their way while
// the first addon is installed; signing out then lets no new download start, and the second
// addon fails at its first file that had not come.
TEST_F(RemoteFixture, SignOutDuringInstallStopsAtTheNextDownload) {
    sign_in();
    const Files b = many_files(150, "g");
    publish_pair(core_files, b, 20ms);
    sign_out_at_event(3); // after the first addon's last file, before the second addon
    auto failed = install();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Reruzaded_Guides_A: could not download Data/F"))
        << failed.error();
    EXPECT_TRUE(failed.error().ends_with(": Account changed")) << failed.error();
    EXPECT_TRUE(fs::exists(addons / "Reruzaded" / "Core.lua")); // swapped in before, stays
    EXPECT_FALSE(fs::exists(addons / "Reruzaded_Guides_A"));
    EXPECT_FALSE(fs::exists(Checked::history_path(data, addons)));
    // Stopped, not run to the end, also after the install returned (the service logs a request
    // once its round trip has passed).
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(blob_requests(), 100u);
}

// The second addon's files are requested while the first addon still waits for its slowest
// file, not after it was swapped in; the addons are still installed and reported in plan order.
TEST_F(RemoteFixture, LaterAddonsDownloadWhileEarlierOnesInstall) {
    sign_in();
    const Files a = many_files(20, "a"), b = many_files(10, "g");
    publish_pair(a, b, 2ms);
    const std::string slow = a.at("Data/F019.lua");
    service.add_route([&](const lantern_testing::LoggedRequest& r) -> std::optional<Reply> {
        if (r.path != blob_path(Tier::Free, slow))
            return std::nullopt;
        return Reply{200, slow, "application/octet-stream", {}, 400ms};
    });
    std::vector<std::string> b_paths;
    for (const auto& [p, c] : b)
        b_paths.push_back(blob_path(Tier::Pro, c));
    std::optional<std::size_t> b_requested; // when the second addon's install starts
    std::vector<std::string> addons_reported;
    app.FakeApp::on_emit = [&](std::string_view, const std::string& payload) {
        const auto name = payload.substr(10, payload.find('"', 10) - 10); // {"addon":"…"
        if (addons_reported.empty() || addons_reported.back() != name)
            addons_reported.push_back(name);
        if (name == "Reruzaded_Guides_A" && !b_requested) {
            std::size_t n = 0;
            for (const auto& path : b_paths)
                n += !service.requests_to(path).empty();
            b_requested = n;
        }
    };
    auto done = install();
    ASSERT_TRUE(done) << done.error();
    ASSERT_TRUE(b_requested);
    EXPECT_EQ(*b_requested, b.size());
    EXPECT_EQ(addons_reported, (std::vector<std::string>{"Reruzaded", "Reruzaded_Guides_A"}));
    EXPECT_EQ(blob_requests(), a.size() + b.size());
    for (const auto& [name, files] :
         {std::pair{"Reruzaded", &a}, std::pair{"Reruzaded_Guides_A", &b}})
        for (const auto& [p, c] : *files)
            EXPECT_EQ(read_file(addons / name / p), c) << p;
}

// A file of a later addon that cannot be downloaded fails only that addon, with the message of
// a sequential install, though its failure came while the earlier addon was being installed; a
// failure of an earlier addon stops the later addons' downloads at once, a trickling one too.
TEST_F(RemoteFixture, FailuresAmongTheDownloadsAhead) {
    sign_in();
    const Files a = many_files(30, "a"), b = many_files(200, "g");
    publish_pair(a, b, 20ms);

    service.fail("GET", blob_path(Tier::Pro, b.at("Data/F012.lua")), Reply{500, "{}"});
    auto failed = install();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Reruzaded_Guides_A: could not download Data/F012.lua: " +
                                  ApiError::from_status(500).text());
    for (const auto& [p, c] : a)
        EXPECT_EQ(read_file(addons / "Reruzaded" / p), c) << p;
    EXPECT_FALSE(fs::exists(addons / "Reruzaded_Guides_A"));
    EXPECT_FALSE(fs::exists(Checked::history_path(data, addons)));

    // Now the first addon fails while a file of the second comes a byte at a time.
    fs::remove_all(addons / "Reruzaded");
    fs::remove_all(data / "blobs");
    service.clear_faults();
    service.fail("GET", blob_path(Tier::Free, a.at("Data/F003.lua")), Reply{503, "{}"});
    Reply trickle{200, std::string(200, 'x')};
    trickle.chunked = true;
    trickle.chunk_size = 1;
    trickle.chunk_delay = 100ms; // 20 s for the whole body
    service.fail("GET", blob_path(Tier::Pro, b.at("Data/F000.lua")), trickle);
    service.clear_log();
    const auto t0 = std::chrono::steady_clock::now();
    failed = install();
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              "Reruzaded: could not download Data/F003.lua: " + ApiError::from_status(503).text());
    EXPECT_LT(took, 10s); // the trickling download was abandoned, not waited for
    // The rest of the second addon's files were never asked for, also after the install returned.
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(blob_requests(), a.size() + b.size() / 2);
    EXPECT_FALSE(fs::exists(addons / "Reruzaded"));
    EXPECT_FALSE(fs::exists(addons / "Reruzaded_Guides_A"));
}

TEST_F(RemoteFixture, GameFolderChangedAfterLocking) {
    sign_in();
    publish("stable", "1.0.0", {{"Reruzaded", {Tier::Free, core_files}}});
    const fs::path other = temp / "other" / "_forever_";
    lantern_testing::make_game_folder(other);
    auto locked = wow::find(other);
    ASSERT_TRUE(locked);
    auto r = commands::install_remote(*launcher, app, *locked, std::nullopt, key.public_hex());
    EXPECT_EQ(r.error(), "Game folder changed");
    EXPECT_FALSE(fs::exists(addons / "Reruzaded"));
    EXPECT_FALSE(fs::exists(other / "Interface" / "AddOns" / "Reruzaded"));
    EXPECT_TRUE(app.events.empty());
}

// Neither a history that cannot be stored nor a page that does not take the events fails the
// install; each is one line on standard error.
TEST_F(RemoteFixture, HistoryAndProgressFailuresAreOnlyReported) {
    write_file(temp / "blocked", "a file where the data folder would be");
    launcher =
        std::make_shared<Launcher>(temp / "blocked" / "app", Settings{root, Channel::Stable},
                                   platform::system_processes(), Api(service.endpoint()), store);
    sign_in();
    publish("stable", "1.0.0", {{"Reruzaded", {Tier::Free, core_files}}});
    app.refuse = true;
    ::testing::internal::CaptureStderr();
    auto r = install();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(addons / "Reruzaded" / "Core.lua"), "print(1)\n");
    EXPECT_NE(err.find("quorvane-launcher: could not store install history: "), std::string::npos)
        << err;
    EXPECT_NE(err.find("quorvane-launcher: progress not delivered: the page is gone\n"),
              std::string::npos)
        << err;
}

// Records across releases: a new release names the one it replaced; the same release name with
// other files keeps what was recorded as previous.
TEST_F(RemoteFixture, HistoryAcrossReleases) {
    sign_in();
    publish("stable", "1.0.0", {{"Reruzaded", {Tier::Free, core_files}}});
    ASSERT_TRUE(install());
    const Files v2 = {{"Reruzaded.toc", "## Title: Reruzaded\n"}, {"Core.lua", "print(2)\n"}};
    publish("stable", "2.0.0", {{"Reruzaded", {Tier::Free, v2}}});
    ASSERT_TRUE(install());
    EXPECT_EQ(history().at("Reruzaded").release, "2.0.0");
    EXPECT_EQ(history().at("Reruzaded").previous, "1.0.0");
    const Files v2b = {{"Reruzaded.toc", "## Title: Reruzaded\n"}, {"Core.lua", "print(3)\n"}};
    publish("stable", "2.0.0", {{"Reruzaded", {Tier::Free, v2b}}});
    ASSERT_TRUE(install());
    EXPECT_EQ(history().at("Reruzaded").previous, "1.0.0");
}

// The files of an addon come in parallel over a handful of reused connections, not one each.
TEST_F(RemoteFixture, ParallelInstallReusesAFewConnections) {
    sign_in();
    const Files a = many_files(120, "a"), b = many_files(80, "b");
    publish_pair(a, b, 5ms);
    const std::size_t before = service.connections();
    auto done = install();
    ASSERT_TRUE(done) << done.error();
    const std::size_t opened = service.connections() - before;
    EXPECT_EQ(blob_requests(), 200u);
    EXPECT_LE(opened, 16u);
    EXPECT_GT(opened, 1u); // the files did not come one after another
    for (const auto& [p, c] : b)
        EXPECT_EQ(read_file(addons / "Reruzaded_Guides_A" / p), c) << p;
    for (const auto& [p, c] : a)
        EXPECT_EQ(read_file(data / "blobs" / sha256_hex(c)), c) << p;
}

// The events of a parallel install count the same files and bytes, addon by addon, as those of a
// sequential one: only the order of the files within an addon may differ.
TEST_F(RemoteFixture, ParallelProgressAddsUpLikeSequential) {
    sign_in();
    const Files a = many_files(40, "a"), b = many_files(25, "b");
    publish_pair(a, b, 2ms);
    auto parallel = install();
    ASSERT_TRUE(parallel) << parallel.error();

    // The same plan applied one file after another into a second game folder, with no cache.
    const fs::path other = temp / "other" / "_forever_";
    lantern_testing::make_game_folder(other);
    auto seq_launcher = make(Settings{other, Channel::Stable}, temp / "other-app");
    auto t = service.issue_tokens();
    ASSERT_TRUE(seq_launcher->signed_in(
        Tokens{SecretString(t.access), SecretString(t.refresh), std::chrono::system_clock::now() + 200s}));
    auto checked = commands::checked(*seq_launcher, std::nullopt, key.public_hex());
    ASSERT_TRUE(checked) << checked.error();
    std::vector<Progress> sequential;
    const auto marker = *seq_launcher->session_marker();
    ASSERT_TRUE(sync::apply(
        checked->install.addons_dir, checked->checked,
        [&](Tier tier, std::string_view hash, std::uint64_t bytes) {
            return commands::fetch_blob(*seq_launcher, marker, tier, hash, bytes);
        },
        [&](const Progress& p) { sequential.push_back(p); }));

    std::vector<std::string> got;
    for (const auto& [name, payload] : app.events)
        got.push_back(payload);
    ASSERT_EQ(got.size(), sequential.size());
    ASSERT_EQ(got.size(), 2u + 65u);
    // Addon starts, the last event of each addon and the final totals are the same; every event
    // counts one more file than the one before it, except at an addon's start.
    for (std::size_t i = 0; i < got.size(); ++i) {
        const bool start = i == 0 || sequential[i].addon != sequential[i - 1].addon;
        const bool last = i + 1 == got.size() || sequential[i + 1].addon != sequential[i].addon;
        if (start || last)
            EXPECT_EQ(got[i], sync::progress_json(sequential[i])) << i;
        else
            EXPECT_NE(got[i].find(fmt::format("\"filesDone\":{},", sequential[i].files_done)),
                      std::string::npos)
                << got[i];
    }
    std::uint64_t bytes = 0;
    for (const auto* f : {&a, &b})
        for (const auto& [p, c] : *f)
            bytes += c.size();
    EXPECT_EQ(sequential.back().files_done, 65u);
    EXPECT_EQ(sequential.back().bytes_done, bytes);
}

// A download that fails or does not match its hash among parallel ones fails its addon with the
// message of a sequential install (the first such file in path order), caches nothing bad and
// leaves the addon as it was.
TEST_F(RemoteFixture, ParallelDownloadFailuresFailTheAddonAsBefore) {
    sign_in();
    const Files a = many_files(40, "a");
    publish("stable", "1.0.0", {{"Reruzaded", {Tier::Free, a}}});
    const std::string f07 = a.at("Data/F007.lua"), f30 = a.at("Data/F030.lua");
    struct Case {
        const char* what;
        std::function<void()> spoil;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"tampered",
         [&] { service.set_blob("free", sha256_hex(f30), "tampered\n"); },
         fmt::format("Reruzaded: Data/F030.lua did not match its release digest (expected {}, "
                     "got {})",
                     sha256_hex(f30), sha256_hex("tampered\n"))},
        {"failed",
         [&] { service.fail("GET", blob_path(Tier::Free, f30), Reply{500, "{}"}); },
         "Reruzaded: could not download Data/F030.lua: " + ApiError::from_status(500).text()},
        {"two failed",
         [&] {
             service.fail("GET", blob_path(Tier::Free, f30), Reply{500, "{}"});
             service.fail("GET", blob_path(Tier::Free, f07), Reply{503, "{}"});
         },
         "Reruzaded: could not download Data/F007.lua: " + ApiError::from_status(503).text()},
    };
    for (const auto& c : cases) {
        fs::remove_all(data / "blobs");
        service.clear_faults();
        lantern_testing::publish_files(service, {{"Reruzaded", {Tier::Free, a}}});
        c.spoil();
        auto failed = install();
        ASSERT_FALSE(failed) << c.what;
        EXPECT_EQ(failed.error(), c.message) << c.what;
        EXPECT_FALSE(fs::exists(addons / "Reruzaded")) << c.what;
        EXPECT_FALSE(fs::exists(data / "blobs" / sha256_hex(f30))) << c.what;
        EXPECT_FALSE(fs::exists(Checked::history_path(data, addons))) << c.what;
    }
    // The failure stopped the downloads of the files after it; those that came before it are in
    // the cache, and the next install downloads only what the cache lacks.
    std::set<std::string> lacking;
    for (const auto& [p, c] : a) {
        const bool in_cache = fs::exists(data / "blobs" / sha256_hex(c));
        if (p < "Data/F007.lua") {
            EXPECT_TRUE(in_cache) << p;
        }
        if (p == "Data/F007.lua" || p == "Data/F030.lua") {
            EXPECT_FALSE(in_cache) << p;
        }
        if (!in_cache)
            lacking.insert(blob_path(Tier::Free, c));
    }
    service.clear_faults();
    lantern_testing::publish_files(service, {{"Reruzaded", {Tier::Free, a}}});
    service.clear_log();
    ASSERT_TRUE(install());
    // (As a set: the service may still log an abandoned request of the failed install.)
    std::set<std::string> requested;
    for (const auto& r : service.requests())
        if (r.path.starts_with("/v1/launcher/blobs/"))
            requested.insert(r.path);
    EXPECT_EQ(requested, lacking);
}

// Signing out while an addon's files come in stops the downloads; the install fails with the
// sign-in's message at the first file that had not arrived, and nothing is swapped in.
TEST_F(RemoteFixture, SignOutDuringParallelFetchStopsIt) {
    sign_in();
    const Files a = many_files(150, "a");
    publish("stable", "1.0.0", {{"Reruzaded", {Tier::Free, a}}});
    // Long enough that the downloads cannot all be done before the install has taken nine files.
    service.set_request_delay(20ms);
    sign_out_at_event(10);
    auto failed = install();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Reruzaded: could not download Data/F"))
        << failed.error();
    EXPECT_TRUE(failed.error().ends_with(": Account changed")) << failed.error();
    EXPECT_LT(blob_requests(), 60u); // stopped, not run to the end
    EXPECT_FALSE(fs::exists(addons / "Reruzaded"));
    EXPECT_FALSE(fs::exists(Checked::history_path(data, addons)));
}

namespace {

// "A few MiB" beyond the one file an install holds while it writes it: buffers of the
// connections, TLS and the test service's own threads.
constexpr std::uint64_t slack_mib = 8;

// The address sanitizer keeps freed memory aside for a while: the peak is then its own.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool peak_is_the_clients = false;
#else
constexpr bool peak_is_the_clients = true;
#endif

} // namespace

// Wrong or uncacheable downloads are not piled up in memory: the install holds about one file at
// a time, whether every answer is a large body of wrong bytes (the downloads ahead stop at the
// first, and the rest are never asked for) or the download cache cannot be written (large files
// are fetched when their turn comes, not held while they wait).
TEST_F(RemoteFixture, DownloadsAheadHoldAboutOneFile) {
    sign_in();
    constexpr std::size_t mib = 1024 * 1024;

    // 48 files whose release gives 16 MiB each; the service answers each with 16 MiB of filler.
    {
        const Files small = many_files(48, "w");
        ReleaseManifest release =
            make_release("stable", "1.0.0", {{"Reruzaded", {Tier::Free, small}}});
        for (const auto& [rel, content] : small)
            release.addons.at("Reruzaded").files[rel].bytes = 16 * mib;
        service.set_release("stable", lantern_testing::manifest_json(signed_by(release, key)),
                            std::nullopt, std::nullopt);
        const std::string wrong = sha256_hex(std::string(16 * mib, 'x'));
        auto filling = std::make_shared<std::atomic<bool>>(true);
        service.add_route(
            [filling](const lantern_testing::LoggedRequest& r) -> std::optional<Reply> {
                if (!*filling || !r.path.starts_with("/v1/launcher/blobs/"))
                    return std::nullopt;
                Reply filler;
                filler.content_type = "application/octet-stream";
                filler.streamed = 16 * mib;
                return filler;
            });
        service.clear_log();
        lantern_testing::PeakGrowth peak;
        auto failed = install();
        const long grew_mib = peak.mib();
        ASSERT_GE(grew_mib, 0) << "no resident figures in /proc/self/status";
        const auto grew = static_cast<std::uint64_t>(grew_mib);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(),
                  fmt::format("Reruzaded: Data/F000.lua did not match its release digest "
                              "(expected {}, got {})",
                              sha256_hex(small.at("Data/F000.lua")), wrong));
        if (peak_is_the_clients) {
            EXPECT_LE(grew, 16 + slack_mib);
        }
        // The downloads running when the first wrong answer was found, and the install's own
        // download of its first file; none started after it, also once the install returned.
        std::this_thread::sleep_for(300ms);
        EXPECT_LE(blob_requests(), http::max_parallel + 1);
        EXPECT_FALSE(fs::exists(addons / "Reruzaded"));
        // Nothing wrong cached, nothing half-written.
        EXPECT_TRUE(!fs::exists(data / "blobs") || fs::is_empty(data / "blobs"));
        *filling = false;
    }

    // A cache that cannot be written (a file stands where its folder would be), and an addon of
    // six files of 24 MiB.
    {
        Files large;
        for (char c = 'a'; c < 'g'; ++c)
            large[fmt::format("Data/{}.bin", c)] = std::string(24 * mib, c);
        large["Reruzaded.toc"] = "## Title: Reruzaded\n";
        fs::remove_all(data / "blobs");
        write_file(data / "blobs", "not a folder");
        publish("stable", "2.0.0", {{"Reruzaded", {Tier::Free, large}}});
        service.clear_log();
        lantern_testing::PeakGrowth peak;
        auto done = install();
        const long grew_mib = peak.mib();
        ASSERT_GE(grew_mib, 0) << "no resident figures in /proc/self/status";
        const auto grew = static_cast<std::uint64_t>(grew_mib);
        ASSERT_TRUE(done) << done.error();
        if (peak_is_the_clients) {
            EXPECT_LE(grew, 24 + slack_mib);
        }
        for (const auto& [rel, content] : large)
            EXPECT_EQ(sha256_hex(read_file(addons / "Reruzaded" / rel)), sha256_hex(content))
                << rel;
        EXPECT_EQ(blob_requests(), large.size());
    }
}

// A failure or a wrong answer among the downloads ahead stops them at once, not only when the
// install reaches that file: here the first addon waits for a slow file while the second addon's
// files come, and the rest of the second addon is never asked for.
TEST_F(RemoteFixture, DownloadsAheadStopAtTheFirstFailure) {
    sign_in();
    const Files a = many_files(30, "a"), b = many_files(200, "g");
    const std::string bad = b.at("Data/F012.lua");
    struct Case {
        const char* what;
        std::function<void()> spoil;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"failed",
         [&] {
             service.fail("GET", blob_path(Tier::Pro, bad), Reply{500, "{}"});
         },
         "Reruzaded_Guides_A: could not download Data/F012.lua: " +
             ApiError::from_status(500).text()},
        {"tampered", [&] { service.set_blob("pro", sha256_hex(bad), "tampered\n"); },
         fmt::format("Reruzaded_Guides_A: Data/F012.lua did not match its release digest "
                     "(expected {}, got {})",
                     sha256_hex(bad), sha256_hex("tampered\n"))},
    };
    const std::string slow = a.at("Data/F019.lua");
    service.add_route([&](const lantern_testing::LoggedRequest& r) -> std::optional<Reply> {
        if (r.path != blob_path(Tier::Free, slow))
            return std::nullopt;
        return Reply{200, slow, "application/octet-stream", {}, 600ms};
    });
    for (const auto& c : cases) {
        fs::remove_all(addons / "Reruzaded");
        fs::remove_all(data / "blobs");
        service.clear_faults();
        publish_pair(a, b, 5ms);
        c.spoil();
        service.clear_log();
        auto failed = install();
        ASSERT_FALSE(failed) << c.what;
        EXPECT_EQ(failed.error(), c.message) << c.what;
        for (const auto& [p, content] : a)
            EXPECT_EQ(read_file(addons / "Reruzaded" / p), content) << c.what << " " << p;
        EXPECT_FALSE(fs::exists(addons / "Reruzaded_Guides_A")) << c.what;
        whole_cache_files(data / "blobs", c.what);
        std::this_thread::sleep_for(300ms);
        EXPECT_LT(blob_requests(), a.size() + b.size() / 2) << c.what;
    }
}

// A release file answered with a redirect is the HTTP failure it is, not bytes that fail their
// digest, whether it comes with the others ahead or alone (its cache file is damaged).
TEST_F(RemoteFixture, RedirectedFileIsAnHttpFailure) {
    sign_in();
    publish("stable", "1.0.0", {{"Reruzaded", {Tier::Free, core_files}}});
    const fs::path cached = data / "blobs" / sha256_hex("print(1)\n");
    for (const int status : {301, 302, 307}) {
        for (const bool alone : {false, true}) {
            const std::string what = fmt::format("{} {}", status, alone ? "alone" : "ahead");
            fs::remove_all(data / "blobs");
            if (alone)
                write_file(cached, "damaged");
            service.clear_faults();
            Reply moved{status, "print(1)\n", "text/plain"};
            moved.headers = {{"Location", service.base() + "/elsewhere"}};
            service.fail("GET", blob_path(Tier::Free, "print(1)\n"), moved);
            auto failed = install();
            ASSERT_FALSE(failed) << what;
            EXPECT_EQ(failed.error(),
                      "Reruzaded: could not download Core.lua: " +
                          ApiError::from_status(static_cast<std::uint16_t>(status)).text())
                << what;
            EXPECT_FALSE(fs::exists(addons / "Reruzaded")) << what;
            EXPECT_EQ(service.requests_to("/elsewhere").size(), 0u) << what;
        }
    }
}

// The download cache on a disk that fills up while the files come: the files that no longer fit
// are fetched by the install itself, the install succeeds, and the cache holds only whole files
// under their own names, nothing half-written.
TEST_F(RemoteFixture, DownloadsAheadIntoAFullCache) {
    lantern_testing::SmallDisk disk(1024 * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << disk.skip_reason();
    launcher = make(Settings{root, Channel::Stable}, disk / "app");
    sign_in();
    Files files;
    for (int i = 0; i < 12; ++i)
        files[fmt::format("Data/F{:02}.bin", i)] =
            std::string(256 * 1024, static_cast<char>('a' + i));
    publish("stable", "1.0.0", {{"Reruzaded", {Tier::Free, files}}});
    ::testing::internal::CaptureStderr(); // the history does not fit either
    auto done = install();
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done) << done.error();
    for (const auto& [rel, content] : files)
        EXPECT_EQ(read_file(addons / "Reruzaded" / rel), content) << rel;
    const std::size_t cached = whole_cache_files(disk / "app" / "blobs", "full cache");
    EXPECT_GT(cached, 0u);
    EXPECT_LT(cached, files.size());
}
