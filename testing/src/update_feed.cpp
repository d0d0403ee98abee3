/*
 * Builds signed update archives and serves them, with a feed record, from the test service. The
 * pieces chain: make_tar_gz packs entries in memory, UpdateSigner signs the bytes, set_file
 * publishes them under a name, and release_json combines file_url's result and the signature into
 * the text for set_feed. The route handler and the setters share one State behind its mutex, so a
 * test can change the feed while requests are being answered.
 */
#include "lantern_testing/update_feed.hpp"

#include "config.hpp"
#include "crypto.hpp"
#include "lantern_testing/temp_dir.hpp"
#include "qv_core/json.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <stdexcept>

namespace lantern_testing {

namespace {

// Turns a failed generate into an exception, so the default constructor can fill key_ in its
// initialiser list and no signer exists without a key.
lantern_tools::update_sign::SecretKey fresh_key() {
    auto key = lantern_tools::update_sign::SecretKey::generate();
    if (!key)
        throw std::runtime_error(key.error());
    return std::move(*key);
}

} // namespace

UpdateSigner::UpdateSigner() : key_(fresh_key()) {}

UpdateSigner::UpdateSigner(lantern_tools::update_sign::SecretKey key) : key_(std::move(key)) {}

std::string UpdateSigner::pubkey_config() const {
    return key_.public_config();
}

std::string UpdateSigner::sign(std::string_view data, std::string_view trusted_comment) const {
    auto signature = key_.sign(data, trusted_comment);
    if (!signature)
        throw std::runtime_error(signature.error());
    return *signature;
}

// Only the version varies in the trusted comment; the number and file name are fixed, so callers
// signing other data still get "lantern.tar.gz" in it.
std::string UpdateSigner::sign_version(std::string_view data, std::string_view version) const {
    return sign(data,
                lantern_tools::update_sign::trusted_comment(1767225600, "lantern.tar.gz", version));
}

std::string make_tar_gz(const std::vector<ArchiveEntry>& entries) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    // Without this, libarchive pads the last block written through a callback, leaving extra bytes
    // after the gzip stream.
    archive_write_set_bytes_in_last_block(a, 1);
    // Captures nothing, so it converts to the C callback type; the output string arrives through
    // the user pointer instead. Returning n reports the whole buffer as consumed.
    auto write = [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
    };
    if (archive_write_open(a, &out, nullptr, write, nullptr) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(a));
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
        switch (e.kind) {
        case ArchiveEntry::Kind::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            // The tar header precedes the data and carries its length, so the size must be set
            // before archive_write_header.
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
            break;
        case ArchiveEntry::Kind::Folder:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case ArchiveEntry::Kind::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.target.c_str());
            break;
        // A hard link is a regular-file entry that names its target and has no body; any data in e
        // is ignored.
        case ArchiveEntry::Kind::Hardlink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.target.c_str());
            break;
        }
        if (archive_write_header(a, entry) != ARCHIVE_OK)
            throw std::runtime_error(archive_error_string(a));
        if (e.kind == ArchiveEntry::Kind::File && !e.data.empty())
            archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    // Closing flushes the end-of-archive blocks and the gzip trailer into out, so it must come
    // before the return.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

ArchiveEntry program_marker_entry() {
    return {std::string(quorvane_launcher::config::program_marker),
            std::string(quorvane_launcher::config::identifier) + "\n"};
}

void mark_program_folder(const std::filesystem::path& folder) {
    const ArchiveEntry marker = program_marker_entry();
    write_file(folder / marker.name, marker.data);
}

// Held by shared_ptr because the route handler keeps its own reference and may outlive the
// UpdateFeed.
struct UpdateFeed::State {
    std::mutex m;
    std::optional<std::string> feed;
    std::map<std::string, Reply> files;
};

UpdateFeed::UpdateFeed(TestService& service)
    : state_(std::make_shared<State>()), base_(service.base()) {
    auto state = state_;
    TestService* svc = &service;
    service.add_route([state, svc](const LoggedRequest& r) -> std::optional<Reply> {
        constexpr std::string_view dir = "/v1/launcher/updates/";
        if (r.method != "GET" || !r.path.starts_with(dir))
            return std::nullopt;
        std::lock_guard g(state->m);
        // Tested before the file map, so a file stored as "latest.json" is never served.
        if (r.path == "/v1/launcher/updates/latest.json") {
            // The token check precedes the feed check: a canary request without a valid token gets
            // 401 even when no feed is set. substr(7) drops "Bearer ".
            if (r.param("channel") == "canary") {
                auto h = r.header("authorization");
                if (!h || !h->starts_with("Bearer ") || !svc->access_valid(h->substr(7)))
                    return Reply{401, R"({"error":"unauthorized"})"};
            }
            if (!state->feed)
                return Reply{204, ""};
            return Reply{200, *state->feed};
        }
        // The key is the rest of the path: "/v1/launcher/updates/lantern.tar.gz" looks up
        // "lantern.tar.gz".
        auto it = state->files.find(r.path.substr(dir.size()));
        if (it == state->files.end())
            return Reply{404, R"({"error":"not found"})"};
        return it->second;
    });
}

// Passing nullopt clears the feed, and latest.json then answers 204.
void UpdateFeed::set_feed(std::optional<std::string> json) {
    std::lock_guard g(state_->m);
    state_->feed = std::move(json);
}

void UpdateFeed::set_file(std::string name, std::string bytes) {
    Reply r;
    r.body = std::move(bytes);
    r.content_type = "application/gzip";
    set_file_reply(std::move(name), std::move(r));
}

// Replaces any earlier reply for the name, and lets a test choose the status as well as the body.
void UpdateFeed::set_file_reply(std::string name, Reply reply) {
    std::lock_guard g(state_->m);
    state_->files[std::move(name)] = std::move(reply);
}

std::string UpdateFeed::file_url(std::string_view name) const {
    return fmt::format("{}/v1/launcher/updates/{}", base_, name);
}

std::string UpdateFeed::release_json(std::string_view version, std::optional<std::string> notes,
                                     std::string_view url, std::string_view signature,
                                     std::string_view platform) {
    return lantern_tools::update_sign::feed_record(version, notes, "2027-01-01T00:00:00Z", platform,
                                                   url, signature);
}

} // namespace lantern_testing
