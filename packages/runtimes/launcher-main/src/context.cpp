/*
 * Builds the application's Context on a thread of its own and hands it back to the caller.
 * build_on_startup_thread keeps a Job on its own stack, run_job fills in the result by calling
 * inner, and the join comes before that result is read. The Job needs no lock, because the caller
 * touches it only before the thread is created and after it is joined.
 */
#include "context.hpp"

#include "bridge.hpp"

#include <pthread.h>

#include <exception>
#include <optional>

namespace quorvane_launcher::context {

Context inner(assets::AssetStore assets) {
    std::string token = bridge::make_token();
    // Must come before the initializer below, which moves the text out of `token`.
    std::string relay = bridge::relay_script(token);
    return Context{
        .identifier = config::identifier,
        .product_name = config::product_name,
        .version = config::version,
        .window = config::main_window,
        .policy = std::string(config::content_security_policy),
        .capability = Capability{},
        .updater = config::updater,
        .package = config::package,
        .icon = config::default_window_icon(),
        .assets = assets,
        .token = std::move(token),
        .bridge_script = bridge::script(),
        .bridge_relay = std::move(relay),
    };
}

namespace {

struct Job {
    assets::AssetStore assets;
    // The outer optional is empty until something is stored, which keeps "no result" apart from a
    // stored error.
    std::optional<std::expected<Context, std::string>> result;
};

void* run_job(void* arg) {
    auto* job = static_cast<Job*>(arg);
    // Named for its one task, so it can be told apart in a debugger or a crash report. Linux
    // allows 15 bytes; a failure only leaves the name unset.
    (void)pthread_setname_np(pthread_self(), "lantern-startup");
    // A std::exception escaping a thread's start function would terminate the process.
    try {
        job->result = inner(job->assets);
    } catch (const std::exception& e) {
        job->result = std::unexpected(std::string(e.what()));
    }
    return nullptr;
}

} // namespace

std::expected<Context, std::string> build_on_startup_thread(assets::AssetStore assets) {
    Job job{assets, std::nullopt};
    pthread_attr_t attr;
    pthread_t thread;
    bool started = pthread_attr_init(&attr) == 0;
    started = started && pthread_attr_setstacksize(&attr, startup_stack_size) == 0 &&
              pthread_create(&thread, &attr, run_job, &job) == 0;
    pthread_attr_destroy(&attr);
    if (!started)
        return std::unexpected(std::string("unable to create thread with 8MiB stack"));
    pthread_join(thread, nullptr);
    if (!job.result)
        return std::unexpected(std::string("the start-up thread ended without a context"));
    return std::move(*job.result);
}

} // namespace quorvane_launcher::context
