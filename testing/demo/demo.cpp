/*
 * Fills a local test service with demo data and prepares a game folder that fits it. DemoService
 * starts the service, sets the account, publishes a stable and a beta channel of signed addon
 * releases, and can offer a launcher update from a folder on disk. The signing keys are derived
 * from seeds, so separate calls end up with the same key. prepare_game and write_saved_variables
 * do the disk side: the client folder, the settings and a journal to upload. Set-up errors end as
 * exceptions, although offer_update itself returns them.
 */
#include "demo.hpp"

#include "lantern_testing/game_folder.hpp"
#include "lantern_testing/saved_variables.hpp"
#include "qv_auction_ingest/hex.hpp"
#include "qv_auction_ingest/signing.hpp"
#include "qv_core/json.hpp"
#include "qv_wow_paths/paths.hpp"
#include "settings.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/utsname.h>

#include <stdexcept>
#include <vector>

namespace lantern_demo {

namespace fs = std::filesystem;
namespace json = qv_core::json;
using lantern_testing::AddonContent;
using qv_release::Tier;

namespace {

// Returns raw bytes, not hex digits; text that does not decode throws.
std::string seed(std::string_view hex) {
    auto bytes = qv_auction_ingest::hex::decode_hex(hex);
    if (!bytes)
        throw std::runtime_error("bad demo seed");
    return *bytes;
}

// The release is written into the first line, so the same body at two releases gives two different
// files. For Reruzaded_Maps at 1.4.0 the lines are "-- Reruzaded_Maps 1.4.0", "local _, ns = ..."
// and "ns.pins = {}".
std::string lua(std::string_view name, std::string_view release, std::string_view body) {
    return fmt::format("-- {} {}\nlocal _, ns = ...\n{}\n", name, release, body);
}

// files holds one file name per line, and the client loads them in that order, so Core.lua comes
// before Journal.lua.
std::string toc(std::string_view title, std::string_view release, std::string_view files) {
    return fmt::format("## Interface: 11200\n## Title: {}\n## Version: {}\n{}\n", title, release,
                       files);
}

// The suite at one release: "Reruzaded" with its two features, and three guides.
ChannelContent content(std::string core_release, std::string guides_release, bool canary) {
    ChannelContent c{std::move(core_release), std::move(guides_release), {}, {}};
    // The parameters have been moved from, so the release must be read from c from here on.
    const std::string& r = c.core_release;
    std::string extra = canary ? "ns.canary = true\n" : "";
    // The last member names the file that write_saved_variables puts into this addon's folder; it
    // is listed apart from the packed files.
    c.core["Reruzaded"] = AddonContent{
        Tier::Free,
        {{"Reruzaded.toc", toc("Reruzaded", r, "Core.lua\nJournal.lua")},
         {"Core.lua", lua("Reruzaded", r, "ns.version = \"" + r + "\"\n" + extra)},
         {"Journal.lua", lua("Reruzaded", r, "ns.journal = { rings = { \"sessions\" } }")}},
        {std::string(preserved_file)}};
    c.core["Reruzaded_Maps"] =
        AddonContent{Tier::Free,
                     {{"Reruzaded_Maps.toc", toc("Reruzaded Maps", r, "Maps.lua")},
                      {"Maps.lua", lua("Reruzaded_Maps", r, "ns.pins = {}")}}};
    c.core["Reruzaded_Tooltips"] =
        AddonContent{Tier::Pro,
                     {{"Reruzaded_Tooltips.toc", toc("Reruzaded Tooltips", r, "Tooltips.lua")},
                      {"Tooltips.lua", lua("Reruzaded_Tooltips", r, "ns.lines = 3" + extra)}}};
    const std::string& g = c.guides_release;
    for (const char* zone : {"Elwynn", "Westfall", "Duskwood"}) {
        // The name serves as the addon's folder and its .toc file, because the client loads an
        // addon only when the two match: Reruzaded_Guides_Elwynn holds
        // Reruzaded_Guides_Elwynn.toc.
        const std::string name = std::string("Reruzaded_Guides_") + zone;
        c.guides[name] = AddonContent{
            Tier::Pro,
            {{name + ".toc", toc(name, g, "Guide.lua")},
             {"Guide.lua",
              lua(name, g,
                  fmt::format("ns.zone = \"{}\"\nns.steps = {}", zone, canary ? 14 : 12))}}};
    }
    return c;
}

std::string revision(std::string_view release) {
    // Cuts the 64 hex digits of a SHA-256 to 40, the length of a Git SHA-1 commit id. The same
    // release always gives the same revision.
    return qv_auction_ingest::signing::sha256_hex(release).substr(0, 40);
}

// Core and guides are two releases, each with its own signature by the same key, joined into one
// document for the channel.
void publish(lantern_testing::TestService& service, std::string channel, const ChannelContent& c) {
    auto key = release_signer();
    auto core = lantern_testing::signed_by(
        lantern_testing::make_release(channel, c.core_release, c.core), key);
    auto guides = lantern_testing::signed_by(
        lantern_testing::make_release(channel, c.guides_release, c.guides), key);
    // channel is moved here, so both make_release calls that need it have to come first.
    service.set_release(std::move(channel), lantern_testing::split_json(core, guides),
                        revision(c.core_release), revision(c.guides_release));
    // The files come from the same maps as the signed releases, so the two cannot drift apart.
    lantern_testing::publish_files(service, c.core);
    lantern_testing::publish_files(service, c.guides);
}

} // namespace

lantern_testing::Ed25519Key release_signer() {
    return lantern_testing::Ed25519Key::from_seed(seed(release_seed_hex));
}

// Uses the same key that updater_key_file gives out as text, so a record signed with that file
// matches this signer. A seed that is not accepted throws.
lantern_testing::UpdateSigner update_signer() {
    auto key =
        lantern_tools::update_sign::SecretKey::from_seed(updater_key_id, seed(updater_seed_hex));
    if (!key)
        throw std::runtime_error(key.error());
    return lantern_testing::UpdateSigner(std::move(*key));
}

std::string update_archive_name() {
    // The machine name comes from the running kernel, for example x86_64. The result has the
    // prefix and the ending that offer_update looks for.
    struct utsname host {};
    ::uname(&host);
    return fmt::format("quorvane-launcher-{}-linux-{}.tar.gz", offered_version, host.machine);
}

std::string update_archive(const std::string& program) {
    using lantern_testing::ArchiveEntry;
    // As scripts/package packs the program folder: its own entry first, then by name.
    ArchiveEntry marker = lantern_testing::program_marker_entry();
    // Every path in the archive starts with "./", and the helper's entry comes without it.
    marker.name = "./" + marker.name;
    return lantern_testing::make_tar_gz({{"./", {}, 0755, ArchiveEntry::Kind::Folder},
                                         marker,
                                         {"./quorvane-launcher", program, 0755}});
}

ChannelContent stable_content() {
    return content("1.4.0", "2026.12.20", false);
}

// Both releases differ from the stable ones, so changing the channel affects core and guides
// alike.
ChannelContent beta_content() {
    return content("1.5.0-beta.1", "2026.12.27", true);
}

// The array is static, so the view stays valid for the whole run. The length is given explicitly
// because PNG data contains zero bytes.
std::string_view avatar_png() {
    static constexpr unsigned char png[] = {
#include "mossbury_png.inc"
    };
    return {reinterpret_cast<const char*>(png), sizeof png};
}

std::string avatar_address() {
    const std::string_view png = avatar_png();
    // Base64 writes 4 characters for each 3 bytes begun: 100 bytes give 102 / 3 = 34 groups, so
    // 136 characters. EVP_EncodeBlock also writes a closing zero byte, which falls on the string's
    // own terminator.
    std::string encoded(4 * ((png.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                  reinterpret_cast<const unsigned char*>(png.data()),
                                  static_cast<int>(png.size()));
    encoded.resize(static_cast<std::size_t>(n));
    return "data:image/png;base64," + encoded;
}

std::string updater_key_file() {
    return update_signer().key().file_text();
}

// Needs exactly one release archive in the folder and its record beside it, named like the archive
// plus ".json". The feed is touched only after every check has passed, so a refusal leaves it as
// it was.
std::expected<void, std::string> DemoService::offer_update(const fs::path& folder) {
    std::vector<fs::path> archives;
    std::error_code ec;
    // If the folder cannot be opened, the iterator starts at its end and the loop is skipped; the
    // error is then reported from ec.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename();
        // A record ends in ".tar.gz.json", so it is not counted as an archive.
        if (name.starts_with("quorvane-launcher-") && name.ends_with(".tar.gz"))
            archives.push_back(entry.path());
    }
    if (ec)
        return std::unexpected(fmt::format("cannot list {}: {}", folder.string(), ec.message()));
    if (archives.size() != 1)
        return std::unexpected(
            fmt::format("{} holds {} release archives, not one", folder.string(), archives.size()));
    const fs::path& archive = archives.front();
    const std::string name = archive.filename();
    auto archive_bytes = qv_wow_paths::read_whole_file(archive);
    if (!archive_bytes)
        return std::unexpected(
            fmt::format("cannot read {}: {}", archive.string(), archive_bytes.error().text()));
    auto record = qv_wow_paths::read_whole_file(archive.string() + ".json");
    if (!record)
        return std::unexpected(
            fmt::format("cannot read {}.json: {}", archive.string(), record.error().text()));
    // The record is served as lantern-sign-update wrote it: its address must be this service's.
    auto doc = json::parse(*record);
    // Each lookup passes a null on, so the one check of url covers broken JSON, a missing
    // "platforms", a missing platform and a missing address.
    const json::Value* platforms = doc ? doc->find("platforms") : nullptr;
    const json::Value* entry = platforms ? platforms->find(LANTERN_PLATFORM) : nullptr;
    const json::Value* url = entry ? entry->find("url") : nullptr;
    if (!url || url->kind != json::Kind::String)
        return std::unexpected(fmt::format("{}.json is not a feed record", archive.string()));
    if (url->text != feed_->file_url(name))
        return std::unexpected(fmt::format("{}.json offers {}, not this service's {}",
                                           archive.string(), url->text, feed_->file_url(name)));
    // The archive goes in before the record that points to it.
    feed_->set_file(name, std::move(*archive_bytes));
    feed_->set_feed(std::move(*record));
    return {};
}

// The order matters: the feed is built on the service, and offer_update writes to the feed. An
// update that cannot be offered throws, so no DemoService comes into being.
DemoService::DemoService(Options options) {
    lantern_testing::ServiceOptions so;
    so.port = options.port;
    so.ca_copy = options.ca_file;
    service_ = std::make_unique<lantern_testing::TestService>(so);
    service_->set_authorize_mode(lantern_testing::AuthorizeMode::Page);
    // Doubled braces are literal ones for fmt. The image has no quotes around its placeholder
    // because json::quote supplies them.
    service_->set_account_json(fmt::format(
        R"({{"user":{{"id":"demo-user-1","name":"Mossbury","image":{}}},"tier":"pro","beta":true}})",
        json::quote(avatar_address())));
    publish(*service_, "stable", stable_content());
    publish(*service_, "beta", beta_content());

    feed_ = std::make_unique<lantern_testing::UpdateFeed>(*service_);
    if (options.update_release) {
        if (auto offered = offer_update(*options.update_release); !offered)
            throw std::runtime_error(offered.error());
    }

    // The callback is copied into the handler, since options is gone once the constructor returns.
    if (options.log) {
        service_->on_request(
            [log = options.log](const lantern_testing::LoggedRequest& r) { log(describe(r)); });
    }
}

std::string describe(const lantern_testing::LoggedRequest& r) {
    // Only the feed's query is added below; for other requests the line shows method and path
    // without saying that a query was there.
    std::string line = r.method + " " + r.path;
    // The feed's query says which version asks (it carries nothing secret).
    if (r.path == "/v1/launcher/updates/latest.json" && !r.query.empty())
        line += "?" + r.query;
    if (r.path == "/v1/launcher/recording" && r.method == "POST") {
        // What was uploaded: the journal's character, class and level.
        if (auto doc = json::parse(r.body)) {
            // A member the journal lacks is shown as "?", so an incomplete upload still gets its
            // line.
            auto member = [&](const char* k) {
                const json::Value* v = doc->find(k);
                return v ? json::compact(*v) : std::string("?");
            };
            line += fmt::format(" journal upload: character {} class {} level {}",
                                member("character"), member("class"), member("level"));
        } else {
            // A body that does not parse is logged by its size alone, not by its content.
            line += fmt::format(" journal upload ({} bytes, not JSON)", r.body.size());
        }
    }
    return line;
}

fs::path prepare_game(const fs::path& data_dir, const fs::path& client) {
    const fs::path root = data_dir / "World of Warcraft" / "_forever_";
    lantern_testing::make_game_folder(root, client);
    auto settings = quorvane_launcher::Settings::load(data_dir);
    // A game folder that is already saved stays as it is, so a second run does not undo a choice
    // made in between. The demo folder is returned either way, even when the settings point
    // elsewhere.
    if (!settings.wow_root) {
        settings.wow_root = root;
        if (auto saved = settings.save(data_dir); !saved)
            throw std::runtime_error("could not write settings.json: " + saved.error().text());
    }
    return root;
}

// now is in seconds and anchors the journal: with now = 1000 the two quest entries are stamped 960
// and 990, older first.
void write_saved_variables(const fs::path& root, std::int64_t now) {
    namespace sv = lantern_testing::sv;
    const std::string quests =
        sv::ring("quests", "5", "2", "2",
                 {sv::Slot{{{"u", std::to_string(now - 40)}, {"id", "7"}}},
                  sv::Slot{{{"u", std::to_string(now - 10)}, {"id", "54"}}}});
    // The values are Lua source text, which is why the level stands bare while the class brings
    // its own quotes.
    sv::write(root, demo_wow_account,
              sv::file(sv::sync_on, sv::character(demo_character, "12", "\"WARRIOR\"",
                                                  sv::played_at(now) + quests)));
    // Goes into the addon's own folder, under the name that content() lists for Reruzaded, with
    // text that no release contains.
    lantern_testing::write_file(root / "Interface" / "AddOns" / "Reruzaded" / preserved_file,
                                "ReruzadedLayouts = { bars = 3 }\n");
}

} // namespace lantern_demo
