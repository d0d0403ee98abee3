#pragma once
// Journals: what the addon records per character in its saved variables, read into the JSON form
// the service takes, the claim that binds a WoW account folder to one launcher user on this
// machine, and the upload after a game session.
#include "qv_core/io_error.hpp"
#include "qv_core/json.hpp"
#include "wow.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_launcher {

class Launcher;

// One character's journal: the compact text of a JSON object {"character","class","counts",
// "events","level"} whose members (and those of "counts" and of each event) are in byte order of
// their names, so the compact and the indented forms both list them so. Kept as text: a file of
// thousands of characters makes thousands of journals, and a tree of them would outweigh the
// saved variables they came from.
struct Journal {
    std::string character; // the "character" member's value
    std::string json;      // the compact form

    // The parsed object, for the indented form of an upload (our own text: it always parses).
    qv_core::json::Value value() const {
        auto v = qv_core::json::parse(json);
        return v ? std::move(*v) : qv_core::json::Value{};
    }
};

namespace journal {

struct Collected {
    // With a window and at least one journal: SHA-256 hex of the account folder's name.
    std::optional<std::string> account;
    std::vector<Journal> journals;
};

inline constexpr std::uint64_t file_limit = 67'108'864; // a larger saved-variables file is skipped
inline constexpr std::size_t events_per_ring = 30;
inline constexpr std::string_view saved_variables_name = "Reruzaded.lua";

inline constexpr std::string_view check_game_folder = "Check the game folder";
inline constexpr std::string_view no_accounts =
    "No WoW accounts found. Exit WoW after playing first.";
inline constexpr std::string_view cannot_read = "Could not read Mossbury's journal";
inline constexpr std::string_view cannot_parse =
    "Could not read the journal. Exit WoW and try again.";
inline constexpr std::string_view multiple_accounts = "Multiple active accounts";

// Every character recorded in "WTF/Account/*/SavedVariables/Reruzaded.lua" under `root`, hashed
// for `user_id`. With `window_start`: only files written since then, whose addon settings allow
// automatic sync, and characters whose newest session lies between the start and now; all from
// one account folder, which is then identified.
std::expected<Collected, std::string>
collect(const std::filesystem::path& root, std::string_view user_id,
        std::optional<std::chrono::system_clock::time_point> window_start);

// `collect` without a window, its journals only.
std::expected<std::vector<Journal>, std::string> list(const std::filesystem::path& root,
                                                      std::string_view user_id);

// The compact JSON array of `journals`.
std::string to_json(const std::vector<Journal>& journals);

// Binds WoW account `account` (the hash of its folder name) to `user_id` in
// data_dir/"journal-accounts": true when the user owns it (now or from before), false when
// another user's claim is there. The claim file is created once, complete, and never rewritten.
std::expected<bool, qv_core::IoError> claim(const std::filesystem::path& data_dir,
                                            std::string_view account, std::string_view user_id);

inline constexpr std::string_view claims_folder = "journal-accounts";

inline constexpr std::string_view sync_complete = "Journal sync complete.";
inline constexpr std::string_view nothing_to_sync = "No eligible journals to sync.";
inline constexpr std::string_view session_changed = "Sync stopped because the session changed.";
inline constexpr std::string_view account_changed =
    "Automatic sync skipped because the account changed.";
inline constexpr std::string_view signed_out = "Signed out";

// After a game session: uploads the journals recorded during it (from `started` on) for the
// sign-in `marker`, as long as nothing has moved on since (sign-in, saved folder, install, game).
// A status sentence, or the text of what failed.
std::expected<std::string, std::string>
sync_after_exit(Launcher& launcher, const WowInstall& install,
                std::chrono::system_clock::time_point started, const std::string& marker);

} // namespace journal
} // namespace quorvane_launcher
