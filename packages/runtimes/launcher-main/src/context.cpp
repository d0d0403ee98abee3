/*
 * Gathers the compiled configuration, the assets, a token and the bridge scripts into one Context.
 * StartupThread::start hands a Job to run_job on a new thread, which stores a Context or an error
 * text in it; join then moves that result out to the caller. The two threads share the Job without
 * a lock, because pthread_join orders the worker's writes before the caller's reads.
 */
#include "context.hpp"

#include "bridge.hpp"

#include <pthread.h>

#include <exception>
#include <optional>

namespace quorvane_launcher::context {

Context inner(assets::AssetStore assets) {
    std::string token = bridge::make_token();
    // Made before the initializer below, which runs in member order and moves `token` away before
    // it reaches `bridge_relay`.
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

// The StartupThread owns this while the worker holds a bare pointer to it, so it must outlive the
// thread.
struct StartupThread::Job {
    assets::AssetStore assets;
    const platform::StepObserver* steps;
    platform::StepClock::time_point started;
    pthread_t thread{};
    bool joinable = false;
    std::optional<std::expected<Context, std::string>> result;
};

namespace {

void* run_job(void* arg) {
    auto* job = static_cast<StartupThread::Job*>(arg);
    // Named for its one task, so it can be told apart in a debugger or a crash report. Linux
    // allows 15 bytes; a failure only leaves the name unset.
    (void)pthread_setname_np(pthread_self(), "lantern-startup");
    // An exception leaving a thread's start function would end the process, so its text becomes
    // the error that join returns.
    try {
        job->result = inner(job->assets);
    } catch (const std::exception& e) {
        job->result = std::unexpected(std::string(e.what()));
    }
    if (job->steps && *job->steps)
        (*job->steps)({"context thread", job->started, platform::StepClock::now()});
    return nullptr;
}

} // namespace

std::expected<StartupThread, std::string> StartupThread::start(assets::AssetStore assets,
                                                               const platform::StepObserver* steps) {
    // On the heap, so the worker's pointer stays valid when the StartupThread is moved. The clock
    // is read here, so the reported step includes creating the thread.
    auto job = std::make_unique<Job>(
        Job{assets, steps, platform::StepClock::now(), {}, false, std::nullopt});
    pthread_attr_t attr;
    bool started = pthread_attr_init(&attr) == 0;
    started = started && pthread_attr_setstacksize(&attr, startup_stack_size) == 0 &&
              pthread_create(&job->thread, &attr, run_job, job.get()) == 0;
    pthread_attr_destroy(&attr);
    if (!started)
        return std::unexpected(std::string("unable to create thread with 8MiB stack"));
    job->joinable = true;
    return StartupThread(std::move(job));
}

StartupThread::StartupThread(std::unique_ptr<Job> job) : job_(std::move(job)) {}
// Leaves the source's `job_` null, which the destructor and join both check.
StartupThread::StartupThread(StartupThread&&) noexcept = default;

StartupThread::~StartupThread() {
    if (job_ && job_->joinable)
        pthread_join(job_->thread, nullptr);
}

std::expected<Context, std::string> StartupThread::join() {
    if (!job_ || !job_->joinable)
        return std::unexpected(std::string("the start-up thread was joined already"));
    pthread_join(job_->thread, nullptr);
    // Cleared so that neither a second call nor the destructor joins the same thread again.
    job_->joinable = false;
    if (!job_->result)
        return std::unexpected(std::string("the start-up thread ended without a context"));
    return std::move(*job_->result);
}

std::expected<Context, std::string> build_on_startup_thread(assets::AssetStore assets) {
    auto thread = StartupThread::start(assets);
    if (!thread)
        return std::unexpected(thread.error());
    return thread->join();
}

} // namespace quorvane_launcher::context
