/*
 * Tests the path of a page file from the folder to the served reply: files are packed, the pack is
 * viewed as a store, and assets::serve turns a request path into a key, a body, a content type
 * and, for pages, a security policy. Most tests share one small folder that is written and packed
 * once per process, so a test that wants damaged data works on its own copy. The last test
 * compares the store built into the launcher with the real page folder.
 */
#include "asset_pack.hpp"
#include "asset_store.hpp"
#include "config.hpp"

#include "qv_auction_ingest/signing.hpp"

#include "lantern_testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace fs = std::filesystem;
using namespace quorvane_launcher;
using lantern_testing::read_file;
using lantern_testing::TempDir;
using lantern_testing::write_file;

namespace {

// A small page folder with the shapes the lookup order cares about.
void write_fixture(const TempDir& t) {
    // This page has an external script alone, while the next one has inline code. That difference
    // matters for the policy test, which needs a page with an inline hash.
    write_file(t / "index.html", "<!doctype html><p>page</p><script src=\"a.js\"></script>");
    write_file(t / "about.html", "<p>about</p><script>inline()</script>");
    write_file(t / "guide/index.html", "<p>guide</p>");
    write_file(t / "a.js", "export const a = 1;\n");
    write_file(t / "b.js", "export const b = 2;\n");
    write_file(t / "sp ace.css", "p{}");
    // The explicit length of 12 keeps the four zero bytes in the middle. Built from the literal
    // alone, the string would end after RIFF.
    write_file(t / "assets/pic.webp", std::string("RIFF\0\0\0\0WEBP", 12));
    write_file(t / "sounds/ping.wav", "RIFF....WAVE");
}

// Static locals make the folder on the first call and keep it until the process ends. The comma
// expression ties the writing to the initialisation of `written`, so it runs once however often
// this is called.
lantern_testing::TempDir* fixture_dir() {
    static TempDir dir;
    static bool written = (write_fixture(dir), true);
    (void)written;
    return &dir;
}

// Packed on first use and then shared by the tests as a constant.
const lantern_tools::Pack& fixture_pack() {
    static lantern_tools::Pack pack = *lantern_tools::pack_folder(fixture_dir()->path());
    return pack;
}

} // namespace

TEST(AssetPaths, RequestKey) {
    // The rules shown: a leading slash is added if missing, one trailing slash is dropped, escapes
    // are decoded and malformed ones are kept as they stand. So /about// becomes /about/ and not
    // /about, and %2F turns into a real separator.
    const std::pair<const char*, const char*> cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"/about/", "/about"},
        {"/about//", "/about/"},
        {"/sp%20ace.css", "/sp ace.css"},
        {"/assets%2Fpic.webp", "/assets/pic.webp"},
        {"/bad%zzescape", "/bad%zzescape"},
        {"/trailing%2", "/trailing%2"},
        {"/Index.html", "/Index.html"},
        {"relative.js", "/relative.js"},
    };
    for (const auto& [path, key] : cases)
        EXPECT_EQ(assets::request_key(path), key) << path;
}

TEST(AssetPaths, ContentTypes) {
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html"},
        {"/a.js", "text/javascript"},
        {"/launcher.css", "text/css"},
        {"/assets/dawn.webp", "image/webp"},
        {"/x.woff2", "font/woff2"},
        {"/sounds/open.wav", "audio/wav"},
        {"/unknown.bin", "application/octet-stream"},
    };
    for (const auto& [key, type] : cases)
        EXPECT_EQ(assets::content_type(key), type) << key;
}

TEST(AssetStore, LookupOrder) {
    lantern_tools::PackView view(fixture_pack());
    auto store = view.store();
    const std::string policy(config::content_security_policy);
    // A path is tried as it is, then with the endings noted beside the cases. What matches nothing
    // gets the start page instead of an error, so a mistyped script name also yields a page.
    const std::pair<const char*, const char*> cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"/about", "/about.html"},       // key + ".html"
        {"/about/", "/about.html"},      // one trailing slash dropped
        {"/guide", "/guide/index.html"}, // key + "/index.html"
        {"/guide/", "/guide/index.html"},
        {"/sp%20ace.css", "/sp ace.css"},
        {"/nowhere/at/all", "/index.html"}, // unknown: the page itself
        {"/A.js", "/index.html"},           // keys are case-sensitive
    };
    for (const auto& [path, key] : cases) {
        auto served = assets::serve(store, path, policy);
        ASSERT_TRUE(served) << path;
        EXPECT_EQ(served->key, key) << path;
    }
    auto css = assets::serve(store, "/sp%20ace.css", policy);
    EXPECT_EQ(css->body, "p{}");
    EXPECT_EQ(css->content_type, "text/css");
    // A policy belongs to pages, so a style sheet is served without one.
    EXPECT_FALSE(css->policy);
    auto js = assets::serve(store, "/a.js", policy);
    EXPECT_EQ(js->body, "export const a = 1;\n");
    EXPECT_EQ(js->content_type, "text/javascript");
}

TEST(AssetStore, EveryFileRoundTripsAndFindIsExact) {
    const auto& pack = fixture_pack();
    lantern_tools::PackView view(pack);
    auto store = view.store();
    ASSERT_EQ(pack.files.size(), 8u);
    for (const auto& f : pack.files) {
        auto body = store.get(f.key);
        ASSERT_TRUE(body) << f.key;
        // The leading slash has to go before the path is joined: appending an absolute path to an
        // fs::path would discard the folder in front of it.
        EXPECT_EQ(*body, read_file(fixture_dir()->path() / f.key.substr(1))) << f.key;
    }
    // Near misses in both directions: keys cut short, one letter too long or without the slash.
    // The last two are resolved by serve and not by the store, so find must not know them.
    for (const char* absent : {"/index.htm", "index.html", "/a.j", "/a.jss", "/", ""}) {
        EXPECT_EQ(store.find(absent), nullptr) << absent;
    }
}

TEST(AssetStore, CorruptStreamCountsAsAbsent) {
    // A copy, because the shared pack must stay intact for the other tests. The overwritten data
    // keeps its length, so just the content is damaged and not the layout.
    lantern_tools::Pack pack = fixture_pack();
    for (auto& f : pack.files) {
        if (f.key == "/about.html")
            f.compressed.assign(f.compressed.size(), '\xff');
    }
    lantern_tools::PackView view(pack);
    auto store = view.store();
    EXPECT_FALSE(store.get("/about.html"));
    // The damaged file is not an error for the request. The lookup passes over it and ends at the
    // start page, as for an unknown path.
    auto served = assets::serve(store, "/about", config::content_security_policy);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->key, "/index.html");
}

TEST(AssetStore, ScriptHashSourcesFollowTheBytes) {
    const auto& pack = fixture_pack();
    ASSERT_EQ(pack.script_hashes.size(), 2u);
    EXPECT_TRUE(std::is_sorted(pack.script_hashes.begin(), pack.script_hashes.end()));
    std::set<std::string> expected{lantern_tools::hash_source("export const a = 1;\n"),
                                   lantern_tools::hash_source("export const b = 2;\n")};
    // Comparing sets ignores order and repeats, which is why the count and the sorting are checked
    // separately above.
    EXPECT_EQ(std::set<std::string>(pack.script_hashes.begin(), pack.script_hashes.end()),
              expected);
    // Known vector: SHA-256 of "" in Base64.
    EXPECT_EQ(lantern_tools::hash_source(""),
              "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    EXPECT_NE(lantern_tools::hash_source("export const a = 1;\n"),
              lantern_tools::hash_source("export const a = 2;\n"));

    // The served page's policy: every configured directive with its sources, plus the hashes
    // of the scripts (and of the page's own inline code) in script-src.
    lantern_tools::PackView view(pack);
    auto store = view.store();
    auto page = assets::serve(store, "/about", config::content_security_policy);
    ASSERT_TRUE(page && page->policy);
    // The order is fixed: the configured source, the pack's hashes in sorted order, then the hash
    // of the page's inline code. The about page is used because it has such code.
    std::string script_src = "script-src 'self' " + pack.script_hashes[0] + " " +
                             pack.script_hashes[1] + " " + lantern_tools::hash_source("inline()");
    EXPECT_NE(page->policy->find(script_src), std::string::npos) << *page->policy;
    // A position of 0 means that the policy begins with this text, not just that it contains it.
    EXPECT_EQ(page->policy->find("default-src 'self'; img-src 'self' data: "
                                 "https://cdn.discordapp.com; font-src 'self'; style-src 'self'; "),
              0u);
    EXPECT_NE(page->policy->find("; connect-src 'self' ipc: http://ipc.localhost"),
              std::string::npos);
}

TEST(AssetStore, InlineScriptHashes) {
    using lantern_tools::hash_source;
    using lantern_tools::inline_script_hashes;
    // A script with src has no inline code to hash, whatever quotes or other attributes it has.
    // The cases below show that the tag name may be in capitals, that data-src does not count as
    // src, and that a longer tag name is not a script.
    EXPECT_TRUE(inline_script_hashes("<script src=\"a.js\"></script><script type=module "
                                     "src='b.js'></script>")
                    .empty());
    EXPECT_EQ(inline_script_hashes("<SCRIPT>x()</SCRIPT>"),
              std::vector<std::string>{hash_source("x()")});
    EXPECT_EQ(inline_script_hashes("<script data-src=\"no\">y()</script>"),
              std::vector<std::string>{hash_source("y()")});
    EXPECT_TRUE(inline_script_hashes("<scripture>no</scripture>").empty());
}

TEST(PagePolicy, AppendsToScriptSrcAndKeepsTheRest) {
    std::vector<std::string> add{"'sha256-A'", "'sha256-B'"};
    EXPECT_EQ(assets::page_policy("default-src 'self'; script-src 'self'; img-src data:", add),
              "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B'; img-src data:");
    // Without a script-src directive one is added at the end with just the hashes. It does not
    // take over 'self' from default-src.
    EXPECT_EQ(assets::page_policy("default-src 'self'", add),
              "default-src 'self'; script-src 'sha256-A' 'sha256-B'");
    EXPECT_EQ(assets::page_policy(config::content_security_policy, {}),
              config::content_security_policy);
}

// The store compiled into the launcher holds exactly the files of the page's folder.
TEST(EmbeddedStore, MatchesThePageFolder) {
    const fs::path dir = LANTERN_PAGE_DIR;
    const auto& store = assets::embedded();
    // Every file on disk must be found in the store, and the counts must agree at the end.
    // Together these also rule out extra entries in the store.
    std::size_t files = 0;
    std::vector<std::string> scripts;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file())
            continue;
        ++files;
        // The generic form uses forward slashes on each platform, as the keys do.
        const std::string key = "/" + fs::relative(e.path(), dir).generic_string();
        auto body = store.get(key);
        ASSERT_TRUE(body) << key;
        EXPECT_EQ(*body, read_file(e.path())) << key;
        if (key.ends_with(".js"))
            scripts.push_back(lantern_tools::hash_source(*body));
    }
    EXPECT_EQ(store.entries().size(), files);
    // A directory is walked in no fixed order, while the policy lists the hashes sorted.
    std::sort(scripts.begin(), scripts.end());
    auto page = assets::serve(store, "/", config::content_security_policy);
    ASSERT_TRUE(page && page->policy);
    EXPECT_EQ(page->key, "/index.html");
    std::string script_src = "script-src 'self'";
    for (const auto& s : scripts)
        script_src += " " + s;
    // Searched as a part of the policy, because hashes of the page's inline code may follow the
    // scripts' own.
    EXPECT_NE(page->policy->find(script_src), std::string::npos) << *page->policy;
}
