// lantern-update-probe: stands in for an installed older launcher that updates itself at once.
// It is the launcher's application (its window and page, the single instance under the
// launcher's own identifier, the command dispatch and the real self-installer of the folder it
// runs from), with the service, its CA and the updater's key taken from the environment:
//   LANTERN_PROBE_API, LANTERN_PROBE_CA, LANTERN_PROBE_PUBKEY, LANTERN_PROBE_INSTALL (a version).
// Its setup step asks the page's way for that version's install ("update_launcher" on the stable
// channel); the GUI tests put it into an installed program folder and watch the restart.
#include "asset_store.hpp"
#include "commands.hpp"
#include "config.hpp"
#include "context.hpp"
#include "exit_status.hpp"
#include "platform/data_dir.hpp"
#include "platform/processes.hpp"
#include "platform/secret_store.hpp"
#include "platform/self_install.hpp"
#include "qv_core/json.hpp"
#include "self_update.hpp"
#include "settings.hpp"
#include "startup.hpp"
#include "state.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

using namespace quorvane_launcher;

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

} // namespace

int main(int argc, char** argv) {
    const std::string api = env("LANTERN_PROBE_API"), ca = env("LANTERN_PROBE_CA"),
                      version = env("LANTERN_PROBE_INSTALL");
    auto runtime = std::make_shared<commands::Runtime>();
    runtime->pool = std::make_shared<commands::BlockingPool>();
    runtime->bodies.update_launcher = commands::update_launcher_body(
        {platform::system_self_installer(), env("LANTERN_PROBE_PUBKEY"),
         std::string(config::version), runtime->pool});
    platform::AppHooks hooks = launcher_hooks(runtime);
    hooks.setup = [runtime, api, ca, version](
                      std::shared_ptr<platform::App> app) -> std::expected<void, std::string> {
        auto data_dir = platform::data_directory(config::identifier);
        if (!data_dir)
            return std::unexpected(data_dir.error());
        auto launcher = std::make_shared<Launcher>(
            *data_dir, Settings::load(*data_dir), platform::system_processes(),
            Api(http::Endpoint{api, ca}),
            std::shared_ptr<platform::SecretStore>(platform::system_secret_store()));
        runtime->app = app;
        runtime->manage(launcher);
        const std::string restarting =
            fmt::format("Restarting {} to finish the update.", config::product_name);
        commands::dispatch(
            runtime,
            {"update_launcher",
             fmt::format(R"({{"channel":"stable","install":{}}})", qv_core::json::quote(version)),
             [app, restarting](bool ok, std::string answer) {
                 if (!ok && answer == qv_core::json::quote(restarting))
                     return;
                 std::fputs(fmt::format("update-probe: no update: {}\n", answer).c_str(), stderr);
                 app->exit(3);
             }});
        return {};
    };
    auto context = context::build_on_startup_thread(assets::embedded());
    if (!context)
        return stopped_at_start;
    auto status = platform::run_application(*context, std::move(hooks), argc, argv);
    if (!status) {
        std::fputs(fmt::format("update-probe: {}\n", status.error()).c_str(), stderr);
        return 1;
    }
    end_process(*status);
}
