#pragma once
// The demo: the test service as a standing service on a fixed loopback port, with a small signed
// suite of addons on two channels, an account, and a launcher update feed; and a game folder with
// a stand-in client. The demo's signers are fixed keys (seeds below) so that the demo build can
// carry their public halves as its build settings; they sign nothing but the demo's own files.
#include "lantern_testing/signed_release.hpp"
#include "lantern_testing/test_service.hpp"
#include "lantern_testing/update_feed.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lantern_demo {

// SHA-256 of "Mossbury's Lantern demo release signer" and "... updater signer".
inline constexpr std::string_view release_seed_hex =
    "15c57f7bfedc85e58ae4fcf6787443f35c71f8ffdf633f242362d8a8935d9600";
inline constexpr std::string_view updater_seed_hex =
    "1eeaa0838eefde6a60e3f241078731208588c50699aecfd7fcfd1853dc3ade4c";
inline constexpr std::string_view updater_key_id = "LantDemo";

lantern_testing::Ed25519Key release_signer();
lantern_testing::UpdateSigner update_signer();

// A release archive of the program folder as scripts/package makes it (the folder's own entry, the
// marker, the program) holding `program`, under the name scripts/package gives the offered
// version's archive: what the demo's tests offer in place of the demo-next build.
std::string update_archive(const std::string& program);
std::string update_archive_name();

// The version the update feed offers: the demo-next tree's, one above the launcher's own.
inline constexpr std::string_view offered_version = LANTERN_DEMO_NEXT_VERSION;

// The demo's updater key as lantern-sign-update reads a key file.
std::string updater_key_file();

// One channel's delivery: the core release (the add-on and its two features) and the guides
// release (three guides).
struct ChannelContent {
    std::string core_release, guides_release;
    std::map<std::string, lantern_testing::AddonContent> core, guides;
};
ChannelContent stable_content();
ChannelContent beta_content();

// The file of the add-on that an install keeps: the player's own layouts, written by the game.
inline constexpr std::string_view preserved_file = "Layouts.lua";

// The picture of the demo account, Mossbury's portrait (testing/demo/mossbury.png, painted by
// avatar.mjs): its PNG bytes, and the address the service reports it under (a data: address, so
// that it shows without a network).
std::string_view avatar_png();
std::string avatar_address();

struct Options {
    int port = 0;
    std::optional<std::filesystem::path> ca_file; // where the CA certificate is written
    // The launcher update to offer: a release folder as testing/demo/pack-update leaves it (see
    // DemoService::offer_update); none: the feed offers nothing.
    std::optional<std::filesystem::path> update_release;
    // One line per request, without a line end.
    std::function<void(const std::string&)> log;
};

class DemoService {
public:
    explicit DemoService(Options options);
    lantern_testing::TestService& service() { return *service_; }

    // Offers the release in `folder`: its one archive "quorvane-launcher-*.tar.gz" and the feed
    // record that lantern-sign-update wrote beside it ("{archive}.json"), served as they are. The
    // record must name this service's address of the archive.
    std::expected<void, std::string> offer_update(const std::filesystem::path& folder);

private:
    std::unique_ptr<lantern_testing::TestService> service_;
    std::unique_ptr<lantern_testing::UpdateFeed> feed_;
};

// What the log says about one request.
std::string describe(const lantern_testing::LoggedRequest& r);

// The demo game folder in `data_dir`: "World of Warcraft/_forever_" with `client` copied in as
// the game's program, and "settings.json" naming it when the launcher has none yet. Returns the
// "_forever_" folder.
std::filesystem::path prepare_game(const std::filesystem::path& data_dir,
                                   const std::filesystem::path& client);

// What the stand-in client writes when it exits: the add-on's saved variables in `root` with one
// character's journal of a session at `now` (seconds since the epoch), and the preserved file.
void write_saved_variables(const std::filesystem::path& root, std::int64_t now);

// The WoW account folder and the character the stand-in client records.
inline constexpr std::string_view demo_wow_account = "MOSSBURY#1";
inline constexpr std::string_view demo_character = "Thornwick-Forever";

} // namespace lantern_demo
