#pragma once
// The launcher-update side of the test service: a signer in the updater's key and signature
// formats (those of lantern-sign-update), tar.gz archives made in the test, and the feed with its
// archives served over the real HTTPS test service.
#include "lantern_testing/test_service.hpp"
#include "update_sign.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lantern_testing {

class UpdateSigner {
public:
    UpdateSigner(); // a fresh key and key id
    explicit UpdateSigner(lantern_tools::update_sign::SecretKey key); // a fixed key

    // The configuration's form: base64 of the two-line public-key text.
    std::string pubkey_config() const;
    // Base64 of the four-line signature text over `data`, with this trusted comment.
    std::string sign(std::string_view data, std::string_view trusted_comment) const;
    // The same with the comment "timestamp:…\tfile:lantern.tar.gz\tversion:{version}".
    std::string sign_version(std::string_view data, std::string_view version) const;
    const lantern_tools::update_sign::SecretKey& key() const { return key_; }

private:
    lantern_tools::update_sign::SecretKey key_;
};

struct ArchiveEntry {
    enum class Kind { File, Folder, Symlink, Hardlink };
    std::string name;
    std::string data; // a file's contents
    int mode = 0644;
    Kind kind = Kind::File;
    std::string target; // a link's target
};

// A gzip-compressed tar archive (pax format) of the entries, in order.
std::string make_tar_gz(const std::vector<ArchiveEntry>& entries);

// The marker of an installed program folder, as the install writes it: as an archive entry, and
// written into `folder`.
ArchiveEntry program_marker_entry();
void mark_program_folder(const std::filesystem::path& folder);

// Serves "/v1/launcher/updates/latest.json" (204 while no feed is set; the Canary query needs a
// valid access token, else 401) and files under "/v1/launcher/updates/".
class UpdateFeed {
public:
    explicit UpdateFeed(TestService& service);

    void set_feed(std::optional<std::string> json);
    // Served at "/v1/launcher/updates/{name}" with a length header, or as given by `reply`.
    void set_file(std::string name, std::string bytes);
    void set_file_reply(std::string name, Reply reply);
    std::string file_url(std::string_view name) const;

    // {"version":…,"notes":…,"platforms":{"linux":{"url":…,"signature":…}}}; no notes when none.
    static std::string release_json(std::string_view version, std::optional<std::string> notes,
                                    std::string_view url, std::string_view signature,
                                    std::string_view platform = "linux");

private:
    struct State;
    std::shared_ptr<State> state_;
    std::string base_;
};

} // namespace lantern_testing
