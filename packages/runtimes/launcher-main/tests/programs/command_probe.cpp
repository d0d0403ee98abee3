// lantern-command-probe: the launcher as the program runs it (`run_and_exit`: its window and
// page, the single instance under the launcher's own identifier, the real setup step and
// self-installer, the end of the process), pointed at a test service, that invokes one command
// the page's way as soon as the setup step is done:
//   LANTERN_PROBE_API, LANTERN_PROBE_CA   the service and its CA file
//   LANTERN_PROBE_PUBKEY                  the updater's key
//   LANTERN_PROBE_COMMAND, LANTERN_PROBE_ARGS   the command and its arguments (JSON)
// An answer other than the self-update's "Restarting …" is written to standard error and ends
// the run with status 3. The GUI tests put it into an installed program folder and watch the
// restart of "update_launcher", and quit while "sign_in" waits for the browser.
//   LANTERN_PROBE_STEPS   when set, no command is invoked: each start-up step goes to standard
//                         output as "{begin} {end} {name}" (nanoseconds of the monotonic clock),
//                         and the run ends with status 0 at the page's first command.
#include "config.hpp"
#include "qv_core/json.hpp"
#include "startup.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

using namespace quorvane_launcher;

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

} // namespace

// The steps as they end, from any thread; the first command ends the run.
void trace_steps(Assembly& assembly) {
    static std::mutex lock;
    static std::shared_ptr<commands::Runtime> runtime; // main thread
    assembly.after_setup = [](const std::shared_ptr<commands::Runtime>& r) { runtime = r; };
    assembly.steps = [](const platform::StepTime& step) {
        auto ns = [](platform::StepClock::time_point t) {
            return static_cast<long long>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
        };
        {
            std::lock_guard guard(lock);
            std::fputs(fmt::format("{} {} {}\n", ns(step.begin), ns(step.end), step.name).c_str(),
                       stdout);
            std::fflush(stdout);
        }
        if (step.name == "page load to first command")
            runtime->app->exit(0);
    };
}

int main(int argc, char** argv) {
    Assembly assembly = built_in_assembly();
    assembly.service = {env("LANTERN_PROBE_API"), env("LANTERN_PROBE_CA")};
    assembly.update.pubkey = env("LANTERN_PROBE_PUBKEY");
    if (!env("LANTERN_PROBE_STEPS").empty()) {
        trace_steps(assembly);
        run_and_exit(argc, argv, std::move(assembly));
    }
    assembly.after_setup = [command = env("LANTERN_PROBE_COMMAND"),
                            args = env("LANTERN_PROBE_ARGS")](
                               const std::shared_ptr<commands::Runtime>& runtime) {
        const std::string restarting = qv_core::json::quote(
            fmt::format("Restarting {} to finish the update.", config::product_name));
        commands::dispatch(
            runtime,
            {command, args, [app = runtime->app, command, restarting](bool ok, std::string answer) {
                 if (!ok && answer == restarting)
                     return;
                 std::fputs(fmt::format("command-probe: {}: {}\n", command, answer).c_str(),
                            stderr);
                 app->exit(3);
             }});
    };
    run_and_exit(argc, argv, std::move(assembly));
}
