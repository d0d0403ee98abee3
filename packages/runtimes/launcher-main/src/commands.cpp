/*
 * Takes a named request from the page, runs it on a worker thread and sends back the reply.
 * dispatch finds the name in command_table, picks one of the runtime's two pools and submits a
 * task; the task takes the launcher, decodes the arguments through Args and calls the row's
 * runner, which calls the matching function in Bodies. blocking turns an exception of a body into
 * an error answer, and error_json makes error text fit for a reply. Runtime::manage must come
 * before the first task runs, or that task answers that the launcher is not managed.
 */
#include "commands.hpp"

#include "diagnostics.hpp"
#include "qv_core/json.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <thread>
#include <type_traits>

namespace json = qv_core::json;

namespace quorvane_launcher::commands {

// ---------------------------------------------------------------------------------------------
// The pool.

BlockingPool::BlockingPool(std::size_t max_threads, ThreadStarter start_thread)
    : start_thread_(std::move(start_thread)), max_threads_(max_threads ? max_threads : 1) {
    // The default threads are detached, so the destructor goes by the count in threads_ instead of
    // joining. A maximum of 0 is raised to 1 above, because without a worker a queued task would
    // never run.
    if (!start_thread_)
        start_thread_ = [](std::function<void()> run) { std::thread(std::move(run)).detach(); };
}

BlockingPool::~BlockingPool() {
    std::unique_lock guard(lock_);
    stopping_ = true;
    wake_.notify_all();
    // Waiting releases lock_, so the workers can empty the queue before they leave. They use the
    // pool's members until then, which is why the count must reach zero before destruction goes
    // on.
    all_exited_.wait(guard, [&] { return threads_ == 0; });
}

// With one idle worker, a first task makes the queue 1 long and starts no thread; a second,
// submitted before that worker has woken, makes it 2, more than the one idle, and starts another.
// At max_threads_ a task just waits in the queue.
std::expected<void, std::string> BlockingPool::submit(std::function<void()> task) {
    std::lock_guard guard(lock_);
    queue_.push_back(std::move(task));
    if (idle_ > 0)
        wake_.notify_one();
    // An idle worker counts until it has taken its task, so queued tasks beyond the idle ones
    // each need a thread of their own.
    if (queue_.size() <= idle_ || threads_ >= max_threads_)
        return {};
    ++threads_;
    try {
        start_thread_([this] { worker(); });
    } catch (const std::exception& e) {
        --threads_;
        // lock_ has been held since the push, so the last entry is still this task and no worker
        // can have taken it.
        queue_.pop_back();
        return std::unexpected(std::string(e.what()));
    }
    return {};
}

void BlockingPool::worker() {
    using namespace std::chrono_literals;
    std::unique_lock guard(lock_);
    for (;;) {
        while (queue_.empty() && !stopping_) {
            ++idle_;
            // The predicate covers false wakes and a task queued before the wait began. A false
            // result means 10 seconds passed with nothing to do; the break then leads to the
            // empty-queue exit below.
            bool woke = wake_.wait_for(guard, 10s, [&] { return !queue_.empty() || stopping_; });
            --idle_;
            if (!woke)
                break; // idle for long enough: let the thread go
        }
        if (queue_.empty())
            break;
        auto task = std::move(queue_.front());
        queue_.pop_front();
        // The task runs without lock_, so others can submit and take work meanwhile, and it is
        // cleared before relocking so that its captures are destroyed outside the lock too. A task
        // must not throw: nothing here catches it.
        guard.unlock();
        task();
        task = nullptr;
        guard.lock();
    }
    --threads_;
    // Notified while lock_ is still held, so the destructor cannot see zero and destroy the
    // condition variable before this call is done.
    all_exited_.notify_all();
}

// ---------------------------------------------------------------------------------------------
// The runtime.

void Runtime::manage(std::shared_ptr<Launcher> launcher) {
    std::lock_guard guard(lock_);
    launcher_ = std::move(launcher);
}

// Returns a shared owner, so a task keeps its launcher alive even if manage replaces it meanwhile.
// Null until manage has been called.
std::shared_ptr<Launcher> Runtime::launcher() const {
    std::lock_guard guard(lock_);
    return launcher_;
}

std::string not_found(std::string_view name) {
    return fmt::format("Command {} not found", name);
}

std::string error_json(std::string_view message) {
    if (json::valid_utf8(message))
        return json::quote(message);
    // A message is always shown as text; keep what can be shown.
    std::string clean;
    for (unsigned char c : message)
        clean.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return json::quote(clean);
}

Answer blocking(std::uint64_t task_id, const std::function<Answer()>& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format(
            "the launcher stopped a task: task {} panicked with message {}", task_id, e.what()));
    } catch (...) {
        return std::unexpected(
            fmt::format("the launcher stopped a task: task {} panicked", task_id));
    }
}

std::string cancelled(std::uint64_t task_id) {
    return fmt::format("the launcher stopped a task: task {} was cancelled", task_id);
}

namespace {

void no_worker(std::string_view why) {
    diagnose("could not start a worker thread: {}", why);
}

} // namespace

Answer blocking(BlockingPool& pool, std::function<Answer()> body) {
    // std::function needs a copyable callable and a promise can only be moved, so the task shares
    // it through a pointer.
    auto done = std::make_shared<std::promise<Answer>>();
    auto answer = done->get_future();
    const std::uint64_t id = next_task_id();
    if (auto queued = pool.submit(
            [done, id, body = std::move(body)] { done->set_value(blocking(id, body)); });
        !queued) {
        no_worker(queued.error());
        return std::unexpected(cancelled(id));
    }
    // Holds the calling thread until the task is done. Calling this from a worker of the same pool
    // can hang: if all its threads wait here, none is left to run the queued bodies.
    return answer.get();
}

namespace {

std::atomic<std::uint64_t> task_ids{1};

// The arguments object of one invocation, read key by key in the table's order. The first
// failure is kept; later keys are not looked at.
class Args {
public:
    Args(std::string_view command, const std::string& text) : command_(command) {
        auto v = json::parse(text.empty() ? std::string_view("{}") : std::string_view(text));
        if (!v) {
            fail(fmt::format("invalid args for command `{}`: {}", command_, v.error().text()));
        } else if (v->kind != json::Kind::Object) {
            fail(fmt::format("invalid args for command `{}`: {}", command_,
                             json::type_error(*v, "an object").text()));
        } else {
            value_ = std::move(*v);
        }
    }

    // After an error the returned T{} is only a filler. Runners pass their call through with_args,
    // which keeps such values from reaching a body.
    template <class T> T required(std::string_view key) {
        if (error_)
            return T{};
        const json::Value* v = value_.find(key);
        if (!v) {
            fail(fmt::format("command {} missing required key {}", command_, key));
            return T{};
        }
        auto r = json::read<T>(*v);
        if (!r) {
            fail(fmt::format("invalid args `{}` for command `{}`: {}", key, command_,
                             r.error().text()));
            return T{};
        }
        return std::move(*r);
    }

    // Absent or null gives none.
    template <class T> std::optional<T> optional(std::string_view key) {
        if (error_)
            return std::nullopt;
        const json::Value* v = value_.find(key);
        if (!v)
            return std::nullopt;
        auto r = json::read<std::optional<T>>(*v);
        if (!r) {
            fail(fmt::format("invalid args `{}` for command `{}`: {}", key, command_,
                             r.error().text()));
            return std::nullopt;
        }
        return std::move(*r);
    }

    const std::optional<std::string>& error() const { return error_; }

private:
    void fail(std::string message) {
        if (!error_)
            error_ = std::move(message);
    }
    std::string_view command_;
    json::Value value_;
    std::optional<std::string> error_;
};

// Answers the first argument that could not be taken, or runs `body`.
template <class F> Answer with_args(const Args& args, F&& body) {
    if (args.error())
        return std::unexpected(*args.error());
    return std::forward<F>(body)();
}

// Where a command's task runs: `Runtime::pool`, whose threads a body may hold for as long as it
// waits, or `Runtime::async`.
enum class Pool { Blocking, Async };

// One command's wrapper: reads the page's arguments (in the table's order) and calls the body
// with its inputs in its parameter order (application handle, launcher, then the arguments).
using Runner = Answer (*)(const Bodies&, platform::App&, Launcher&, Args&);

struct Command {
    // Every field is given: a row without its runner, or with a null one, does not compile.
    constexpr Command(std::string_view name, Pool pool, Runner run)
        : name(name), pool(pool), run(run) {}
    Command(std::string_view, Pool, std::nullptr_t) = delete;
    std::string_view name;
    Pool pool;
    Runner run;
};

// The runner of a body that takes no page arguments.
template <auto body> Answer plain(const Bodies& b, platform::App& app, Launcher& l, Args&) {
    // The signature of the Bodies member decides the call, so one template serves bodies with and
    // without the application handle.
    if constexpr (std::is_invocable_v<decltype(b.*body), platform::App&, Launcher&>)
        return (b.*body)(app, l);
    else
        return (b.*body)(l);
}

// The twelve commands of the page's channel; everything the dispatch knows of a name is here.
constexpr Command command_table[] = {
    {"status", Pool::Blocking, plain<&Bodies::status>},
    {"check", Pool::Blocking, plain<&Bodies::check>},
    {"sync", Pool::Blocking, plain<&Bodies::sync>},
    {"play", Pool::Blocking, plain<&Bodies::play>},
    {"game_running", Pool::Async,
     [](const Bodies& b, platform::App&, Launcher& l, Args&) -> Answer {
         return b.game_running(l) ? "true" : "false";
     }},
    {"choose_wow", Pool::Blocking, plain<&Bodies::choose_wow>},
    {"set_channel", Pool::Blocking,
     [](const Bodies& b, platform::App& app, Launcher& l, Args& args) {
         auto channel = args.required<Channel>("channel");
         return with_args(args, [&] { return b.set_channel(app, l, channel); });
     }},
    {"sign_in", Pool::Blocking, plain<&Bodies::sign_in>},
    {"sign_out", Pool::Blocking, plain<&Bodies::sign_out>},
    {"journals", Pool::Blocking, plain<&Bodies::journals>},
    {"share_journal", Pool::Blocking,
     [](const Bodies& b, platform::App&, Launcher& l, Args& args) {
         // Read in separate statements because the language does not fix the evaluation order of
         // function arguments. With owner missing and character a number, the page is told about
         // owner.
         auto owner = args.required<std::string>("owner");
         auto character = args.optional<std::string>("character");
         return with_args(
             args, [&] { return b.share_journal(l, std::move(owner), std::move(character)); });
     }},
    {"update_launcher", Pool::Async,
     [](const Bodies& b, platform::App& app, Launcher& l, Args& args) {
         auto channel = args.required<Channel>("channel");
         auto install = args.optional<std::string>("install");
         return with_args(args,
                          [&] { return b.update_launcher(app, l, channel, std::move(install)); });
     }},
};

// Evaluated at compile time, comparing each name with those before it. find_command returns the
// first match, so a repeated name would make the later row unreachable.
constexpr bool names_are_distinct() {
    for (std::size_t i = 0; i < std::size(command_table); ++i) {
        if (command_table[i].name.empty())
            return false;
        for (std::size_t j = 0; j < i; ++j) {
            if (command_table[j].name == command_table[i].name)
                return false;
        }
    }
    return true;
}
static_assert(names_are_distinct(), "every command has a name of its own");

const Command* find_command(std::string_view name) {
    for (const Command& c : command_table) {
        if (c.name == name)
            return &c;
    }
    return nullptr;
}

} // namespace

std::uint64_t next_task_id() {
    return task_ids.fetch_add(1);
}

bool dispatch(const std::shared_ptr<Runtime>& runtime, platform::Invocation invocation) {
    const Command* command = find_command(invocation.command);
    if (!command)
        return false;
    const std::uint64_t id = next_task_id();
    BlockingPool& workers = command->pool == Pool::Async ? *runtime->async : *runtime->pool;
    // Shared with the task, so that a task that cannot be started is still answered here.
    auto inv = std::make_shared<platform::Invocation>(std::move(invocation));
    auto queued = workers.submit([runtime, command, id, inv] {
        auto launcher = runtime->launcher();
        if (!launcher) {
            inv->reply(false, error_json(fmt::format(
                                  "state not managed for field `launcher` on command `{}`",
                                  command->name)));
            return;
        }
        Args args(command->name, inv->args_json);
        // Passing the id picks the overload that runs the body right here, on this worker, instead
        // of queuing it again.
        Answer answer = blocking(
            id, [&] { return command->run(runtime->bodies, *runtime->app, *launcher, args); });
        // Gives up this task's share of the launcher before the reply goes out.
        launcher.reset();
        if (answer)
            inv->reply(true, std::move(*answer));
        else
            inv->reply(false, error_json(answer.error()));
    });
    if (!queued) {
        no_worker(queued.error());
        // submit has dropped the task, so its own replies can no longer happen and this one takes
        // their place.
        inv->reply(false, error_json(cancelled(id)));
    }
    return true;
}

} // namespace quorvane_launcher::commands
