// lantern-sign-update: signs a launcher release archive for the self-updater and writes the feed
// record that offers it.
//
//   lantern-sign-update keygen KEY_FILE
//       Makes a new signing key in KEY_FILE (mode 0600; an existing file is never overwritten) and
//       prints its public key: the value of the build setting LANTERN_UPDATER_PUBKEY.
//   lantern-sign-update public KEY_FILE
//       Prints the public key of KEY_FILE.
//   lantern-sign-update sign --key KEY_FILE --version VERSION --url URL [--notes TEXT]
//                            [--platform NAME] [--out FEED_FILE] ARCHIVE
//       Signs ARCHIVE (as `make package` builds it) for VERSION, to be downloaded from URL, and
//       writes the feed record (the answer of ".../v1/launcher/updates/latest.json") to FEED_FILE,
//       by default ARCHIVE.json. NOTES "Restore {current} to {VERSION}" lets launchers of a newer
//       version go back to this one. The platform defaults to "linux".
#include "update_sign.hpp"

#include "qv_wow_paths/paths.hpp"
#include "updater.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using lantern_tools::update_sign::SecretKey;

namespace {

int fail(const std::string& message) {
    std::fputs(fmt::format("lantern-sign-update: {}\n", message).c_str(), stderr);
    return 1;
}

int usage() {
    std::fputs("usage: lantern-sign-update keygen KEY_FILE\n"
               "       lantern-sign-update public KEY_FILE\n"
               "       lantern-sign-update sign --key KEY_FILE --version VERSION --url URL\n"
               "                                [--notes TEXT] [--platform NAME] [--out FILE] "
               "ARCHIVE\n",
               stderr);
    return 2;
}

std::expected<SecretKey, std::string> load_key(const fs::path& file) {
    auto text = qv_wow_paths::read_whole_file(file);
    if (!text)
        return std::unexpected(
            fmt::format("cannot read {}: {}", file.string(), text.error().text()));
    auto key = SecretKey::read(*text);
    if (!key)
        return std::unexpected(fmt::format("{}: {}", file.string(), key.error()));
    return key;
}

int keygen(const fs::path& file) {
    auto key = SecretKey::generate();
    if (!key)
        return fail(key.error());
    const std::string text = key->file_text();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(fmt::format("cannot create {}: {}", file.string(), std::strerror(errno)));
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool synced = written && qv_wow_paths::full_sync(fd, file).has_value();
    ::close(fd);
    if (!synced) {
        ::unlink(file.c_str());
        return fail(fmt::format("cannot write {}", file.string()));
    }
    std::puts(key->public_config().c_str());
    return 0;
}

int sign(const std::map<std::string, std::string>& options, const fs::path& archive) {
    for (const char* required : {"--key", "--version", "--url"})
        if (!options.contains(required))
            return usage();
    const std::string& version = options.at("--version");
    const std::string& url = options.at("--url");
    // What the updater would refuse is refused here.
    std::string_view bare = version;
    while (bare.starts_with('v'))
        bare.remove_prefix(1);
    if (!quorvane_launcher::updater::Version::parse(bare))
        return fail(fmt::format("{} is not a semantic version", version));
    auto normal = quorvane_launcher::updater::normalise_url(url);
    if (!normal || !normal->starts_with("https://"))
        return fail(fmt::format("{} is not an https URL", url));

    auto key = load_key(options.at("--key"));
    if (!key)
        return fail(key.error());
    auto data = qv_wow_paths::read_whole_file(archive);
    if (!data)
        return fail(fmt::format("cannot read {}: {}", archive.string(), data.error().text()));
    const auto now = std::chrono::system_clock::now();
    const std::int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    std::optional<std::string> notes;
    if (auto it = options.find("--notes"); it != options.end())
        notes = it->second;
    auto platform = options.find("--platform");
    auto record = lantern_tools::update_sign::signed_record(
        *key, *data, archive.filename().string(), version, notes,
        platform == options.end() ? LANTERN_PLATFORM : platform->second, url, seconds);
    if (!record)
        return fail(record.error());
    auto out = options.find("--out");
    const fs::path feed =
        out == options.end() ? fs::path(archive.string() + ".json") : fs::path(out->second);
    if (auto w = qv_wow_paths::atomic_write_file(feed, *record + "\n"); !w)
        return fail(w.error().text());
    std::puts(feed.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "keygen")
        return keygen(args[1]);
    if (args.size() == 2 && args[0] == "public") {
        auto key = load_key(args[1]);
        if (!key)
            return fail(key.error());
        std::puts(key->public_config().c_str());
        return 0;
    }
    if (args.empty() || args[0] != "sign")
        return usage();
    std::map<std::string, std::string> options;
    std::optional<fs::path> archive;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool known = a == "--key" || a == "--version" || a == "--url" || a == "--notes" ||
                           a == "--platform" || a == "--out";
        if (known && i + 1 < args.size())
            options[a] = args[++i];
        else if (!known && !a.starts_with("--") && !archive)
            archive = a;
        else
            return usage();
    }
    if (!archive)
        return usage();
    return sign(options, *archive);
}
