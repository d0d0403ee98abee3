// Reading the journals out of the addon's saved variables, and the account claims.
//
// The files are the game's, read while the game may be writing them: nothing here writes to the
// game folder, reads follow no link out of it, and a file is read with a bound on its size.
#include "journal.hpp"

#include "diagnostics.hpp"
#include "qv_auction_ingest/signing.hpp"
#include "qv_core/lua_table.hpp"
#include "qv_wow_paths/components.hpp"
#include "qv_wow_paths/paths.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <new>
#include <sys/stat.h>
#include <system_error>

namespace quorvane_launcher::journal {

namespace fs = std::filesystem;
namespace json = qv_core::json;
using qv_core::IoError;
using qv_core::lua_table::LuaKey;
using qv_core::lua_table::LuaTable;
using qv_core::lua_table::LuaValue;
using std::chrono::system_clock;

namespace {

// In the order of the events; "counts" lists them in byte order instead.
constexpr std::array<std::string_view, 9> ring_names{
    "quests", "levels", "xp", "deaths", "fights", "loots", "flights", "steps", "sessions"};
// The slot fields copied into an event, in byte order (the order they are written in).
constexpr std::array<std::string_view, 7> event_fields{"d", "item", "lvl", "npc", "q", "u", "xp"};

constexpr std::int32_t max_capacity = 100'000;

// ---- Reading the Lua tables.

const LuaTable* table_at(const LuaTable* t, std::string_view name) {
    if (!t)
        return nullptr;
    const LuaValue* v = t->get(name);
    return v ? v->as_table() : nullptr;
}

bool is_true(const LuaValue* v) {
    return v && v->as_bool() == std::optional<bool>(true);
}

bool absent_or_true(const LuaTable& t, std::string_view name) {
    const LuaValue* v = t.get(name);
    return !v || is_true(v);
}

// The addon's settings allow the automatic upload.
bool sync_allowed(const LuaTable& db) {
    const LuaTable* settings = table_at(&db, "settings");
    return settings && is_true(settings->get("record.sync")) &&
           absent_or_true(*settings, "record") && absent_or_true(*settings, "record.journal");
}

std::int64_t seconds_since_epoch(system_clock::time_point t) {
    const auto s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    return s < 0 ? 0 : s;
}

struct Window {
    system_clock::time_point start;
    std::int64_t start_second;
    std::int64_t now_second;
};

// The character played during the window: the newest slot of its "sessions" ring, found with
// the head as recorded, has a time from the window's start second to its present second.
bool played_in(const LuaTable& character, const Window& w) {
    const LuaTable* sessions = table_at(table_at(&character, "rings"), "sessions");
    if (!sessions)
        return false;
    const auto head = sessions->int32("head");
    if (!head || *head <= 0)
        return false;
    const LuaTable* items = table_at(sessions, "items");
    if (!items)
        return false;
    const LuaValue* slot = items->get(LuaKey(static_cast<double>(*head)));
    const LuaTable* newest = slot ? slot->as_table() : nullptr;
    if (!newest)
        return false;
    const auto u = newest->int32("u");
    return u && *u >= 0 && *u >= w.start_second && *u <= w.now_second;
}

bool ascii_letters(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

Journal build(const LuaTable& character, std::string_view user_id, std::string_view folder,
              std::string_view key) {
    std::string preimage;
    preimage.reserve(user_id.size() + folder.size() + key.size() + 2);
    preimage.append(user_id).push_back('\0');
    preimage.append(folder).push_back('\0');
    preimage.append(key);

    std::optional<std::int32_t> level;
    std::optional<std::string_view> klass;
    if (const LuaTable* meta = table_at(&character, "meta")) {
        if (auto l = meta->int32("level"); l && *l >= 1 && *l <= 100)
            level = *l;
        if (auto c = meta->str("class"); c && !c->empty() && c->size() <= 24 && ascii_letters(*c))
            klass = *c;
    }

    Journal out{qv_auction_ingest::signing::sha256_hex(preimage), {}};
    json::Writer w;
    w.begin_object().key("character").string(out.character).key("class");
    if (klass)
        w.string(*klass);
    else
        w.null();

    // The members come in byte order of their names, so "counts" (rings in byte order) is
    // written first, then the events ring by ring in their own order.
    const LuaTable* rings = table_at(&character, "rings");
    struct Ring {
        std::string_view name;
        const LuaTable* table;
        std::int32_t max, n, head;
    };
    std::vector<Ring> present;
    for (std::string_view name : ring_names) {
        const LuaTable* ring = table_at(rings, name);
        if (!ring)
            continue;
        const std::int32_t max = std::clamp(ring->int32("max").value_or(1), 1, max_capacity);
        const std::int32_t n = std::clamp(ring->int32("n").value_or(0), 0, max);
        const std::int32_t head = std::clamp(ring->int32("head").value_or(0), 0, max);
        present.push_back({name, ring, max, n, head});
    }
    std::vector<const Ring*> by_name;
    for (const auto& r : present)
        by_name.push_back(&r);
    std::sort(by_name.begin(), by_name.end(),
              [](const Ring* a, const Ring* b) { return a->name < b->name; });
    w.key("counts").begin_object();
    for (const Ring* r : by_name)
        w.key(r->name).number(r->n);
    w.end_object();

    w.key("events").begin_array();
    for (const Ring& r : present) {
        const LuaTable* items = table_at(r.table, "items");
        if (!items || r.n == 0)
            continue;
        const std::int32_t take = std::min<std::int32_t>(r.n, events_per_ring);
        for (std::int32_t i = 0; i < take; ++i) {
            // Newest first, backwards from the head, wrapping from slot 1 to slot max; the
            // operand stays non-negative since i < n <= max.
            const std::int64_t slot = (std::int64_t{r.max} + r.head - 1 - i) % r.max + 1;
            const LuaValue* v = items->get(LuaKey(static_cast<double>(slot)));
            const LuaTable* record = v ? v->as_table() : nullptr;
            if (!record)
                continue;
            w.begin_object().key("category").string(r.name);
            for (std::string_view field : event_fields) {
                if (auto x = record->int32(field); x && *x >= 0)
                    w.key(field).number(*x);
            }
            w.end_object();
        }
    }
    w.end_array().key("level");
    if (level)
        w.number(*level);
    else
        w.null();
    w.end_object();
    out.json = w.take();
    out.json.shrink_to_fit();
    return out;
}

// The tree of a large file leaves most of the heap free but resident once it is gone; hand those
// pages back before the journals are turned into one reply.
void give_back_free_memory() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

// The file's modification time to the nanosecond; none when it cannot be read.
std::optional<system_clock::time_point> modified(const fs::path& file) {
    std::error_code ec;
    const auto t = fs::last_write_time(file, ec);
    if (ec)
        return std::nullopt;
    return std::chrono::time_point_cast<system_clock::duration>(std::chrono::file_clock::to_sys(t));
}

} // namespace

namespace {

std::expected<Collected, std::string>
collect_from(const fs::path& root, std::string_view user_id,
             std::optional<system_clock::time_point> window_start) {
    std::optional<Window> window;
    if (window_start) {
        window = Window{*window_start, seconds_since_epoch(*window_start),
                        seconds_since_epoch(system_clock::now())};
    }

    auto canonical_root = qv_wow_paths::canonicalize(root);
    if (!canonical_root)
        return std::unexpected(std::string(check_game_folder));
    const fs::path accounts = *canonical_root / "WTF" / "Account";

    std::error_code ec;
    fs::directory_iterator it(accounts, ec);
    if (ec)
        return std::unexpected(std::string(no_accounts));

    Collected out;
    // An error part-way through ends the loop with `ec` set.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::error_code type_ec;
        const fs::file_status own = entry.symlink_status(type_ec);
        if (type_ec || !fs::is_directory(own))
            continue;

        // Any link on the way (account folder, "SavedVariables", the file) makes the resolved
        // path differ from the formed one.
        const fs::path file = entry.path() / "SavedVariables" / saved_variables_name;
        auto resolved = qv_wow_paths::canonicalize(file);
        if (!resolved || !qv_wow_paths::same_path(*resolved, file))
            continue;

        struct stat st {};
        if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<std::uint64_t>(st.st_size) > file_limit)
            continue;
        if (window) {
            const auto mtime = modified(file);
            if (!mtime || *mtime < window->start)
                continue;
        }

        auto bytes = qv_wow_paths::read_file_bounded(file, file_limit);
        if (!bytes)
            return std::unexpected(std::string(cannot_read));
        if (!*bytes)
            continue; // grew past the limit, or was replaced by something else, while we looked

        const std::string folder = entry.path().filename().string();
        if (!json::valid_utf8(folder))
            continue;

        // The bytes go to the reader, which gives their memory back as its tree grows.
        auto vars =
            qv_core::lua_table::consume_assignments(std::move(**bytes), saved_variables_name);
        if (!vars)
            return std::unexpected(std::string(cannot_parse));
        std::optional<LuaValue>* db_value = vars->get("ReruzadedDB");
        LuaTable* db = db_value && *db_value ? (*db_value)->as_table() : nullptr;
        if (!db)
            continue;
        if (window && !sync_allowed(*db))
            continue;
        LuaValue* journal_value = db->get("journal");
        LuaTable* journal_table = journal_value ? journal_value->as_table() : nullptr;
        LuaValue* chars_value = journal_table ? journal_table->get("chars") : nullptr;
        LuaTable* chars = chars_value ? chars_value->as_table() : nullptr;
        if (!chars)
            continue;

        // Each character's part of the tree goes once its journal is written, so the tree and
        // the journals made from it are not both held whole.
        std::vector<Journal> found;
        chars->drain([&](const LuaKey& key, const LuaValue& value) {
            const auto name = key.as_str();
            const LuaTable* character = value.as_table();
            if (!name || !character)
                return;
            if (window && !played_in(*character, *window))
                return;
            found.push_back(build(*character, user_id, folder, *name));
        });
        if (window && !found.empty()) {
            if (out.account)
                return std::unexpected(std::string(multiple_accounts));
            out.account = qv_auction_ingest::signing::sha256_hex(folder);
        }
        for (auto& j : found)
            out.journals.push_back(std::move(j));
        vars = {};
        give_back_free_memory();
    }
    // What was found so far may lack an account folder (a second active one among them).
    if (ec)
        return std::unexpected(std::string(no_accounts));
    return out;
}

} // namespace

std::expected<Collected, std::string>
collect(const fs::path& root, std::string_view user_id,
        std::optional<system_clock::time_point> window_start) {
    try {
        return collect_from(root, user_id, window_start);
    } catch (const std::bad_alloc&) {
        // A saved-variables file of countless tiny items can need more memory than there is.
        diagnose("out of memory reading the journals under {}", root.string());
        return std::unexpected(std::string(cannot_read));
    }
}

std::expected<std::vector<Journal>, std::string> list(const fs::path& root,
                                                      std::string_view user_id) {
    auto collected = collect(root, user_id, std::nullopt);
    if (!collected)
        return std::unexpected(std::move(collected.error()));
    return std::move(collected->journals);
}

std::string to_json(const std::vector<Journal>& journals) {
    std::size_t size = 2;
    for (const auto& j : journals)
        size += j.json.size() + 1;
    json::Writer w;
    w.reserve(size);
    w.begin_array();
    for (const auto& j : journals)
        w.raw(j.json);
    w.end_array();
    return w.take();
}

std::expected<bool, IoError> claim(const fs::path& data_dir, std::string_view account,
                                   std::string_view user_id) {
    const fs::path folder = data_dir / claims_folder;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return std::unexpected(
            IoError::from_code(ec, "could not create folder " + folder.string()));

    const fs::path file = folder / std::string(account);
    const std::string expected = qv_auction_ingest::signing::sha256_hex(user_id);
    auto created = qv_wow_paths::atomic_create_file(file, expected);
    if (!created)
        return std::unexpected(std::move(created.error()));
    if (*created)
        return true;

    auto text = qv_wow_paths::read_whole_file(file);
    if (!text)
        return std::unexpected(
            IoError::from_code(text.error().code, "could not read " + file.string()));
    if (!json::valid_utf8(*text))
        return std::unexpected(IoError::from_errno(EILSEQ, "could not read " + file.string()));
    return *text == expected;
}

} // namespace quorvane_launcher::journal
