// The whole road through the demo build's real window under Xvfb: the launcher's own start-up
// hooks, page, command dispatch, sign-in receiver, URL opener, keyring and game watch, against the
// demo service (its own program) with the stand-in client. The user's browser is the scripted one,
// registered in this home folder as the https handler, so the launcher's real URL opener runs it.
// A probe appended to the bridge script reports what the page shows and presses its buttons.
// Then the demo itself: run-demo with SIGNIN=scripted starts the launcher of its installed program
// folder, and the test presses the page's buttons where the probe found them (the same page in
// the same window), signs in, and updates into the demo-next launcher, watching the demo
// service's log, the program folder and the launcher's process.
#include "demo.hpp"

#include "asset_store.hpp"
#include "commands.hpp"
#include "config.hpp"
#include "context.hpp"
#include "platform/app.hpp"
#include "platform/application.hpp"
#include "qv_core/json.hpp"
#include "startup.hpp"

#include "lantern_testing/desktop_session.hpp"
#include "lantern_testing/temp_dir.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
namespace json = qv_core::json;
using namespace quorvane_launcher;
using namespace std::chrono_literals;
using lantern_testing::has_owner;
using lantern_testing::read_file;
using lantern_testing::shell;
using lantern_testing::wait_until;
using lantern_testing::write_file;

namespace {

// The process whose program file is `exe`, or none.
std::optional<pid_t> process_of(const fs::path& exe) {
    std::error_code ec;
    const fs::path wanted = fs::canonical(exe, ec);
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code link_ec;
        if (fs::read_symlink(entry.path() / "exe", link_ec) == wanted)
            return static_cast<pid_t>(std::stol(name));
    }
    return std::nullopt;
}

// Reports the page's state to the test and carries out its actions (a click on an element, a
// command through the bridge, closing the window).
const char* const probe_js = R"JS(
;(() => {
  'use strict';
  const bridge = window.__LANTERN__;
  if (!bridge) return;
  const errors = [];
  window.addEventListener('error', (e) => errors.push(String(e.message)));
  window.addEventListener('unhandledrejection', (e) => errors.push('unhandled: ' + String(e.reason)));
  const progress = [];
  const running = [];
  bridge.event.listen('sync-progress', (e) => progress.push(e.payload));
  bridge.event.listen('game-running', (e) => running.push(e.payload));
  const byId = (id) => document.getElementById(id);
  const text = (id) => (byId(id) ? byId(id).textContent : null);
  const shown = (id) => (byId(id) && !byId(id).hidden ? byId(id).textContent : null);
  const snapshot = () => ({
    veilDone: byId('loading') ? byId('loading').classList.contains('done') : null,
    primary: text('primary'),
    primaryDisabled: byId('primary') ? byId('primary').disabled : null,
    status: text('status'),
    detail: text('detail'),
    updateLabel: text('update-label'),
    channel: text('channel-name'),
    wowPath: text('wow-path'),
    account: byId('account-card') && !byId('account-card').hidden ? text('account-name') : null,
    avatar: byId('avatar') ? String(byId('avatar').getAttribute('src')).slice(0, 22) : null,
    avatarWidth: byId('avatar') && byId('avatar').complete ? byId('avatar').naturalWidth : null,
    desktopVersion: text('desktop-version'),
    error: shown('error'),
    progress: progress.length ? progress[progress.length - 1] : null,
    progressEvents: progress.length,
    gameRunning: running.slice(),
    errors: errors.slice(),
  });
  const act = async (a) => {
    if (a.click) {
      const el = document.querySelector(a.click);
      if (!el) return { ok: false, error: 'no ' + a.click };
      if (el.disabled) return { ok: false, error: a.click + ' is disabled' };
      el.click();
      return { ok: true };
    }
    if (a.invoke) {
      try { return { ok: true, value: await bridge.core.invoke(a.invoke, a.args || {}) }; }
      catch (e) { return { ok: false, error: typeof e === 'string' ? e : String(e) }; }
    }
    if (a.rect) {
      const el = document.querySelector(a.rect);
      if (!el) return { ok: false, error: 'no ' + a.rect };
      const r = el.getBoundingClientRect();
      return { ok: true, value: { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) } };
    }
    if (a.close) { await bridge.window.getCurrentWindow().close(); return { ok: true }; }
    return { ok: false, error: 'unknown action' };
  };
  let done = null;
  const run = async () => {
    for (;;) {
      const reply = await bridge.core.invoke('demo_probe', { ...snapshot(), done });
      done = null;
      if (reply && typeof reply === 'object' && 'id' in reply) {
        done = { id: reply.id, result: await act(reply) };
        continue;
      }
      await new Promise((r) => setTimeout(r, 100));
    }
  };
  document.addEventListener('DOMContentLoaded', () => { run().catch((e) => errors.push(String(e))); });
})();
)JS";

std::string member(const json::Value& v, const char* key) {
    const json::Value* m = v.find(key);
    if (!m)
        return "<missing>";
    return m->kind == json::Kind::String ? m->text.str() : json::compact(*m);
}

// The test's side of the probe: the page's last report, and actions waiting to be carried out.
class Probe {
public:
    bool handle(platform::Invocation& inv) {
        if (inv.command != "demo_probe")
            return false;
        auto shown = json::parse(inv.args_json);
        std::string reply = "null";
        {
            std::lock_guard g(m_);
            if (shown) {
                if (const json::Value* done = shown->find("done"); done && !done->is_null())
                    results_[std::stoi(member(*done, "id"))] = *done->find("result");
                shown_ = std::move(*shown);
            }
            if (!pending_.empty()) {
                reply = pending_.front();
                pending_.pop_front();
            }
        }
        cv_.notify_all();
        inv.reply(true, reply);
        return true;
    }

    // Waits until the page shows what `holds` asks for.
    bool wait(const std::function<bool(const json::Value&)>& holds,
              std::chrono::milliseconds limit = 30s) {
        std::unique_lock g(m_);
        return cv_.wait_for(g, limit, [&] { return shown_ && holds(*shown_); });
    }
    // Waits for the primary button's text (enabled) and the status line.
    bool settled(std::string_view primary, std::string_view status,
                 std::chrono::milliseconds limit = 30s) {
        return wait(
            [&](const json::Value& v) {
                return member(v, "primary") == primary && member(v, "primaryDisabled") == "false" &&
                       member(v, "status") == status;
            },
            limit);
    }
    // Hands one action (JSON members of the action) to the page.
    int post(const std::string& action) {
        std::lock_guard g(m_);
        const int id = ++next_;
        pending_.push_back(fmt::format(R"({{"id":{},{}}})", id, action));
        return id;
    }
    // Carries out one action and returns its result.
    json::Value act(const std::string& action) {
        const int id = post(action);
        std::unique_lock g(m_);
        if (!cv_.wait_for(g, 60s, [&] { return results_.count(id) > 0; }))
            return json::Value{};
        return results_[id];
    }
    std::string shown(const char* key) {
        std::lock_guard g(m_);
        return shown_ ? member(*shown_, key) : "<nothing yet>";
    }
    std::string last() {
        std::lock_guard g(m_);
        return shown_ ? json::compact(*shown_) : "<nothing yet>";
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::optional<json::Value> shown_;
    std::deque<std::string> pending_;
    std::map<int, json::Value> results_;
    int next_ = 0;
};

std::string click(Probe& probe, const std::string& selector) {
    auto r = probe.act(fmt::format(R"("click":{})", json::quote(selector)));
    return member(r, "ok") == "true" ? "" : "click " + selector + ": " + json::compact(r);
}

// The files of a channel's release as they must stand in the AddOns folder.
void expect_installed(const fs::path& addons, const lantern_demo::ChannelContent& c) {
    for (const auto* part : {&c.core, &c.guides}) {
        for (const auto& [name, addon] : *part) {
            for (const auto& [path, content] : addon.files)
                EXPECT_EQ(read_file(addons / name / path), content) << name << "/" << path;
        }
    }
}

std::string service_log(const fs::path& p) {
    return fs::exists(p) ? read_file(p) : "";
}

// The width that a PNG's header gives.
unsigned png_width(std::string_view png) {
    unsigned width = 0;
    for (std::size_t i = 16; i < 20 && i < png.size(); ++i)
        width = width << 8 | static_cast<unsigned char>(png[i]);
    return width;
}

std::size_t occurrences(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The middle of an element of the page, in the window's coordinates.
struct Spot {
    int x = 0, y = 0;
};

std::optional<Spot> spot(Probe& probe, const std::string& selector) {
    auto r = probe.act(fmt::format(R"("rect":{})", json::quote(selector)));
    const json::Value* value = r.find("value");
    if (member(r, "ok") != "true" || !value)
        return std::nullopt;
    return Spot{std::stoi(member(*value, "x")), std::stoi(member(*value, "y"))};
}

// A press of the mouse's first button on the launcher's window, as a person clicks.
void press(const std::string& window, Spot at) {
    shell(fmt::format("xdotool mousemove --window {} {} {} click 1", window, at.x, at.y));
}

// The launcher's visible window, once it shows.
std::string shown_window() {
    std::string window;
    wait_until([&] { return !(window = lantern_testing::find_window(true)).empty(); }, 30s);
    return window;
}

void screenshot(const fs::path& file) {
    // The web view paints what the page shows within a frame or two.
    std::this_thread::sleep_for(700ms);
    shell("import -window root '" + file.string() + "'");
    EXPECT_GT(fs::exists(file) ? fs::file_size(file) : 0, 0u) << file;
}

// The one release archive that the demo's update feed offers.
fs::path offered_archive() {
    for (const auto& entry : fs::directory_iterator(LANTERN_DEMO_UPDATE_RELEASE))
        if (entry.path().extension() == ".gz")
            return entry.path();
    return {};
}

} // namespace

TEST(Demo, TheWholeRoadThroughTheRealWindow) {
    const char* home = std::getenv("HOME");
    const char* data_home = std::getenv("XDG_DATA_HOME");
    const char* config_home = std::getenv("XDG_CONFIG_HOME");
    ASSERT_TRUE(home && data_home && config_home) << "run inside testing/gui-session";
    const fs::path work = fs::path(home) / "demo";
    fs::create_directories(work);

    // The secret service, as a desktop session has it.
    ASSERT_FALSE(has_owner("org.freedesktop.secrets"));
    lantern_testing::Keyring keyring;
    ASSERT_TRUE(keyring.running());

    // The demo service on the demo build's port, its CA where the demo build trusts it.
    const auto ca = config::ca_file();
    ASSERT_TRUE(ca) << "not a demo build";
    fs::remove(work / "ready");
    const fs::path log = work / "service.log";
    lantern_testing::Process service({LANTERN_DEMO_SERVICE_EXE, "--port",
                                      std::to_string(LANTERN_DEMO_PORT), "--ca-file", ca->string(),
                                      "--update-release", LANTERN_DEMO_UPDATE_RELEASE, "--ready",
                                      (work / "ready").string()},
                                     work / "service.err", log);
    ASSERT_TRUE(wait_until([&] { return fs::exists(work / "ready"); }, 15s))
        << service.stderr_text();

    // The scripted browser as this home's handler of https addresses.
    const fs::path browser_log = work / "browser.log";
    write_file(fs::path(data_home) / "applications" / "lantern-demo-browser.desktop",
               fmt::format("[Desktop Entry]\nType=Application\nName=Demo Browser\n"
                           "Exec=\"{}\" --ca \"{}\" --log \"{}\" %u\n"
                           "MimeType=x-scheme-handler/https;x-scheme-handler/http;\n"
                           "NoDisplay=true\n",
                           LANTERN_DEMO_BROWSER_EXE, ca->string(), browser_log.string()));
    write_file(fs::path(config_home) / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/https=lantern-demo-browser.desktop\n"
               "x-scheme-handler/http=lantern-demo-browser.desktop\n");

    // The demo game folder in the launcher's data folder, as `make demo` prepares it.
    ASSERT_EQ(std::system((std::string(LANTERN_DEMO_GAME_EXE) + " --install >/dev/null").c_str()),
              0);
    const fs::path data = fs::path(data_home) / config::identifier;
    const fs::path root = data / "World of Warcraft" / "_forever_";
    const fs::path addons = root / "Interface" / "AddOns";
    const fs::path client =
        root / "World of Warcraft.app" / "Contents" / "MacOS" / "World of Warcraft";
    ASSERT_TRUE(fs::is_regular_file(client));

    auto context = context::build_on_startup_thread(assets::embedded());
    ASSERT_TRUE(context) << context.error();
    context->bridge_script += probe_js;
    auto runtime = std::make_shared<commands::Runtime>();
    runtime->pool = std::make_shared<commands::BlockingPool>();
    platform::AppHooks hooks = launcher_hooks(runtime);
    auto probe = std::make_shared<Probe>();
    hooks.commands = [probe, dispatch = std::move(hooks.commands)](platform::Invocation inv) {
        return probe->handle(inv) || dispatch(std::move(inv));
    };
    // Ends a run that hangs, so that the test reports instead of timing out.
    std::shared_ptr<platform::App> app;
    auto setup = std::move(hooks.setup);
    hooks.setup = [&](std::shared_ptr<platform::App> a) {
        app = a;
        g_timeout_add_seconds(
            150,
            [](gpointer p) {
                static_cast<platform::App*>(p)->exit(3);
                return G_SOURCE_REMOVE;
            },
            a.get());
        return setup(std::move(a));
    };

    std::optional<Spot> sign_in_at, update_at, close_at, channel_at;
    std::thread road([&] {
        const auto t0 = std::chrono::steady_clock::now();
        auto step = [&](const char* what, bool ok) {
            std::fprintf(
                stderr, "%6.1f s  %s%s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), what,
                ok ? "" : " (failed)");
            if (!ok)
                ADD_FAILURE() << what << "; the page shows " << probe->last();
            return ok;
        };
        auto road_ = [&]() -> void {
            // Signed out, with the demo game folder found.
            if (!step("signed out at the start", probe->settled("Sign in", "Sign in with Discord")))
                return;
            EXPECT_EQ(probe->shown("wowPath"), root.string());

            // Sign in through the browser: the check then shows the release to install.
            EXPECT_EQ(click(*probe, "#primary"), "");
            if (!step("signed in with updates", probe->settled("Install", "", 60s)))
                return;
            EXPECT_EQ(probe->shown("account"), "Mossbury");
            EXPECT_EQ(probe->shown("avatar"), "data:image/png;base64,");
            // The portrait itself, not the emblem that stands in for a picture that fails.
            EXPECT_TRUE(probe->wait(
                [](const json::Value& v) {
                    return member(v, "avatarWidth") ==
                           std::to_string(png_width(lantern_demo::avatar_png()));
                },
                5s))
                << probe->last();
            EXPECT_EQ(probe->shown("desktopVersion"), "Desktop v0.2.13");
            EXPECT_TRUE(probe->shown("detail").starts_with("13 files · "))
                << probe->shown("detail");
            EXPECT_EQ(probe->shown("updateLabel"), "Update & restart");
            EXPECT_EQ(probe->shown("channel"), "Stable");
            const std::string browsed = read_file(browser_log);
            EXPECT_NE(browsed.find("page: Continue as Mossbury\npress Continue\n"),
                      std::string::npos)
                << browsed;
            EXPECT_NE(browsed.find("receiver: HTTP/1.1 200"), std::string::npos) << browsed;
            screenshot(fs::path(LANTERN_DEMO_SHOTS) / "demo-account.png");

            // Install: progress to the end, the folder holds the release.
            EXPECT_EQ(click(*probe, "#primary"), "");
            if (!step("installed", probe->settled("Play", "", 60s)))
                return;
            EXPECT_EQ(probe->shown("error"), "null");
            const std::string progress = probe->shown("progress");
            auto p = json::parse(progress);
            ASSERT_TRUE(p) << progress;
            EXPECT_EQ(member(*p, "filesDone"), "13") << progress;
            EXPECT_EQ(member(*p, "filesTotal"), "13") << progress;
            EXPECT_EQ(member(*p, "bytesDone"), member(*p, "bytesTotal")) << progress;
            expect_installed(addons, lantern_demo::stable_content());

            // Play: the stand-in runs, the page says so, and installing is refused meanwhile.
            EXPECT_EQ(click(*probe, "#primary"), "");
            if (!step("game running", probe->wait([](const json::Value& v) {
                    return member(v, "primary") == "Running" &&
                           member(v, "status") == "WoW Forever is running";
                })))
                return;
            EXPECT_EQ(probe->shown("primaryDisabled"), "true");
            // The watch thread tells the page within its next poll.
            step("game-running true", probe->wait([](const json::Value& v) {
                return member(v, "gameRunning") == "[true]";
            }));
            auto refused = probe->act(R"("invoke":"sync")");
            EXPECT_EQ(member(refused, "ok"), "false");
            EXPECT_EQ(member(refused, "error"), "Leave Local mode and close WoW before installing");
            auto game = process_of(client);
            if (!step("the stand-in client runs", game.has_value()))
                return;

            // The game ends: the page is back to Play and the journal reaches the service.
            ::kill(*game, SIGTERM);
            if (!step("game ended", probe->settled("Play", "", 20s)))
                return;
            EXPECT_EQ(probe->shown("gameRunning"), "[true,false]");
            const bool uploaded = wait_until(
                [&] {
                    return service_log(log).find("POST /v1/launcher/recording journal upload: "
                                                 "character ") != std::string::npos;
                },
                20s);
            EXPECT_TRUE(uploaded) << service_log(log);
            EXPECT_NE(service_log(log).find(R"(class "WARRIOR" level 12)"), std::string::npos);

            // Canary and back: each channel's release installed, the player's file kept.
            for (const auto& [value, name] : {std::pair{"beta", "Canary"}, {"stable", "Stable"}}) {
                SCOPED_TRACE(value);
                EXPECT_EQ(click(*probe, "#channel"), "");
                EXPECT_EQ(click(*probe, fmt::format("#channels button[value=\"{}\"]", value)), "");
                const std::string channel = name;
                if (!step("channel switched", probe->wait([&](const json::Value& v) {
                        return member(v, "channel") == channel && member(v, "primary") == "Play" &&
                               member(v, "primaryDisabled") == "false" && member(v, "status") == "";
                    })))
                    return;
                EXPECT_EQ(probe->shown("error"), "null");
                expect_installed(addons, std::string_view(value) == "beta"
                                             ? lantern_demo::beta_content()
                                             : lantern_demo::stable_content());
                EXPECT_TRUE(
                    fs::is_regular_file(addons / "Reruzaded" / lantern_demo::preserved_file));
            }

            // Sign out: back to the start, and the service revoked the session.
            EXPECT_EQ(click(*probe, "#sign-out"), "");
            if (!step("signed out", probe->settled("Sign in", "Sign in with Discord")))
                return;
            EXPECT_EQ(probe->shown("account"), "null");
            EXPECT_NE(service_log(log).find("POST /v1/launcher/sign-out"), std::string::npos);
            EXPECT_EQ(probe->shown("errors"), "[]");
            screenshot(fs::path(LANTERN_DEMO_SHOTS) / "demo-end-to-end.png");

            // Where a person presses, for the demo's own run below.
            sign_in_at = spot(*probe, "#primary");
            update_at = spot(*probe, "#update-action");
            close_at = spot(*probe, "#close");
            channel_at = spot(*probe, "#channel");
        };
        road_();
        // The window closes before the page could answer.
        probe->post(R"("close":true)");
    });

    char arg0[] = "lantern-demo-end-to-end";
    char* argv[] = {arg0, nullptr};
    auto status = platform::run_application(*context, std::move(hooks), 1, argv);
    road.join();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, 0) << "the run was ended by its time limit";

    service.stop();

    // Then the demo as `make demo SIGNIN=scripted` runs it: run-demo starts the launcher of its
    // installed program folder, whose sign-in opens the demo's scripted browser while the user's
    // own browser settings stay as they are; "Update & restart" takes the demo-next release into
    // that folder and the same process runs the newer launcher, which is offered nothing.
    ASSERT_TRUE(sign_in_at && update_at && close_at && channel_at)
        << "the page's buttons were not found";
    ASSERT_TRUE(wait_until([] { return !has_owner(std::string(config::identifier)); }, 10s))
        << "the first run still holds the single-instance name";
    const fs::path user_browser = work / "user-browser";
    const fs::path user_browsed = work / "user-browser.ran";
    write_file(user_browser,
               fmt::format("#!/bin/sh\necho \"$1\" >> '{}'\n", user_browsed.string()));
    fs::permissions(user_browser, fs::perms::owner_all);
    write_file(fs::path(data_home) / "applications" / "user-browser.desktop",
               fmt::format("[Desktop Entry]\nType=Application\nName=User Browser\nExec=\"{}\" %u\n"
                           "MimeType=x-scheme-handler/https;x-scheme-handler/http;\n",
                           user_browser.string()));
    const fs::path user_mimeapps = fs::path(config_home) / "mimeapps.list";
    const std::string user_choice = "[Default Applications]\n"
                                    "x-scheme-handler/https=user-browser.desktop\n"
                                    "x-scheme-handler/http=user-browser.desktop\n";
    write_file(user_mimeapps, user_choice);

    const fs::path run = work / "demo-run";
    const fs::path env = work / "demo.env";
    write_file(env, fmt::format(". '{}'\nwork='{}'\n", LANTERN_DEMO_ENV, run.string()));
    const fs::path said = work / "run-demo.out";
    lantern_testing::Process demo(
        {"/usr/bin/env", "SIGNIN=scripted", "/bin/bash", LANTERN_DEMO_RUN, env.string()},
        work / "run-demo.err", said);
    auto output = [&] { return service_log(said); };
    auto why = [&] { return output() + "\n" + demo.stderr_text(); };
    ASSERT_TRUE(wait_until([&] { return output().find('\n') != std::string::npos; }, 30s)) << why();
    EXPECT_EQ(output().substr(0, output().find('\n')),
              "Sign-in opens the demo's scripted browser (SIGNIN=scripted); "
              "`make demo` without it opens your own browser.");

    const std::string asked_old =
        "GET /v1/launcher/updates/latest.json?platform=linux&installed=0.2.13";
    const std::string asked_new =
        fmt::format("GET /v1/launcher/updates/latest.json?platform=linux&installed={}",
                    lantern_demo::offered_version);
    const fs::path archive = offered_archive();
    ASSERT_FALSE(archive.empty()) << "no release in " << LANTERN_DEMO_UPDATE_RELEASE;
    const std::string fetched = "GET /v1/launcher/updates/" + archive.filename().string();
    ASSERT_TRUE(wait_until([&] { return output().find(asked_old) != std::string::npos; }, 60s))
        << why();
    const fs::path program = run / "lib" / "quorvane-launcher" / "quorvane-launcher";
    const std::string installed = read_file(program);
    const auto launcher = process_of(program);
    ASSERT_TRUE(launcher) << "the launcher does not run from " << program;
    // A run that fails half-way leaves no launcher behind.
    std::shared_ptr<void> ended(nullptr, [&](void*) {
        if (auto still = process_of(program))
            ::kill(*still, SIGKILL);
    });
    std::string window = shown_window();
    ASSERT_FALSE(window.empty()) << why();

    // Sign in: the scripted browser completes it. A press while the page still checks is
    // pressed again.
    const fs::path browsed = run / "signin" / "browser.log";
    for (int attempt = 0; attempt < 5 && !fs::exists(browsed); ++attempt) {
        std::this_thread::sleep_for(1s);
        press(window, *sign_in_at);
        wait_until([&] { return fs::exists(browsed); }, 4s);
    }
    ASSERT_TRUE(wait_until(
        [&] { return service_log(browsed).find("receiver: HTTP/1.1 200") != std::string::npos; },
        30s))
        << service_log(browsed) << why();
    EXPECT_NE(service_log(browsed).find("page: Continue as Mossbury\npress Continue\n"),
              std::string::npos);
    // The page is ready once the release check that follows the sign-in has been answered.
    auto checked_after = [&](std::string_view mark) {
        return wait_until(
            [&] {
                const std::string text = output();
                const auto at = text.find(mark);
                return at != std::string::npos &&
                       text.find("GET /v1/manifests/releases/", at) != std::string::npos;
            },
            30s);
    };
    EXPECT_TRUE(checked_after("GET /v1/launcher/me")) << why();

    // "Update & restart": the archive is fetched, the program folder holds the release's program,
    // and the same process runs it.
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::this_thread::sleep_for(1s);
        press(window, *update_at);
        if (wait_until([&] { return output().find(fetched) != std::string::npos; }, 5s))
            break;
    }
    ASSERT_NE(output().find(fetched), std::string::npos) << why();
    ASSERT_TRUE(wait_until([&] { return output().find(asked_new) != std::string::npos; }, 60s))
        << why();
    lantern_testing::TempDir unpacked;
    ASSERT_EQ(shell(fmt::format("tar -xzf '{}' -C '{}' ./quorvane-launcher && echo ok",
                                archive.string(), unpacked.path().string())),
              "ok");
    const std::string released = read_file(unpacked / "quorvane-launcher");
    EXPECT_NE(read_file(program), installed);
    EXPECT_TRUE(read_file(program) == released) << "the program folder does not hold the release";
    EXPECT_EQ(process_of(program), launcher) << "the update did not restart in the same process";

    // The newer launcher is offered nothing: a press on the update tab checks again and fetches
    // no archive.
    window = shown_window();
    ASSERT_FALSE(window.empty()) << why();
    EXPECT_TRUE(checked_after(fetched)) << why();
    std::this_thread::sleep_for(1s);
    const std::size_t asked = occurrences(output(), asked_new);
    press(window, *update_at);
    EXPECT_TRUE(wait_until([&] { return occurrences(output(), asked_new) > asked; }, 20s)) << why();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(occurrences(output(), fetched), 1u) << why();
    // The channel picker, which names the launcher's version, for the picture of the end.
    press(window, *channel_at);
    screenshot(fs::path(LANTERN_DEMO_SHOTS) / "demo-after-update.png");
    press(window, *channel_at);

    // Closing the window ends the demo (no tray in this session), and run-demo with it.
    press(window, *close_at);
    EXPECT_EQ(demo.wait(30s), 0) << why();
    EXPECT_EQ(read_file(user_mimeapps), user_choice);
    EXPECT_FALSE(fs::exists(user_browsed)) << read_file(user_browsed);

    // Without SIGNIN the first line names the user's own handler (this run stops right after it:
    // its stand-in game program fails).
    write_file(work / "stops.env", "game=/bin/false\n");
    EXPECT_EQ(shell(fmt::format("bash '{}' '{}' 2>/dev/null | head -n1", LANTERN_DEMO_RUN,
                                (work / "stops.env").string())),
              "Sign-in opens your own browser (user-browser.desktop, the desktop's https "
              "handler); `make demo SIGNIN=scripted` uses the demo's scripted browser instead.");
}
