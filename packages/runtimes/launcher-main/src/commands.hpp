#pragma once
// The page's command channel, launcher side: the dispatch on the twelve command names, the
// argument decoding with its exact error texts, and the pool of blocking workers the bodies run
// on. Replies go back through the invocation's reply, which the platform hands to its main loop.
#include "platform/app.hpp"
#include "settings.hpp"
#include "state.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane_launcher::commands {

// A body's answer: the compact JSON of its value, or the sentence for the user.
using Answer = std::expected<std::string, std::string>;

// The bodies, one per command, with the inputs their table row lists. Tests swap single bodies.
struct Bodies {
    std::function<Answer(Launcher&)> status;
    std::function<Answer(Launcher&)> check;
    std::function<Answer(platform::App&, Launcher&)> sync;
    std::function<Answer(Launcher&)> play;
    std::function<bool(Launcher&)> game_running;
    std::function<Answer(platform::App&, Launcher&)> choose_wow;
    std::function<Answer(platform::App&, Launcher&, Channel)> set_channel;
    std::function<Answer(platform::App&, Launcher&)> sign_in;
    std::function<Answer(Launcher&)> sign_out;
    std::function<Answer(Launcher&)> journals;
    std::function<Answer(Launcher&, std::string owner, std::optional<std::string> character)>
        share_journal;
    std::function<Answer(platform::App&, Launcher&, Channel, std::optional<std::string> install)>
        update_launcher;
};

// The launcher's own bodies (command_bodies.cpp).
Bodies default_bodies();

// The journal commands (command_journals.cpp).
Answer journals(Launcher& launcher);
Answer share_journal(Launcher& launcher, std::string owner, std::optional<std::string> character);

// Worker threads for bodies that block (network, files, dialogs, the sign-in listener). Grows on
// demand up to `max_threads`: every task starts at once while fewer than that are busy, so a long
// sign-in never holds up a status call; idle workers stay for a while and are reused.
class BlockingPool {
public:
    // Starts one detached thread running its argument, or throws as std::thread does.
    using ThreadStarter = std::function<void(std::function<void()>)>;

    explicit BlockingPool(std::size_t max_threads = 64, ThreadStarter start_thread = {});
    ~BlockingPool(); // finishes the queued tasks, then joins
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues `task`; an error (and the task dropped) when it needed a new thread that could not
    // be started.
    std::expected<void, std::string> submit(std::function<void()> task);

private:
    void worker();
    ThreadStarter start_thread_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::size_t max_threads_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::condition_variable all_exited_;
};

// What the dispatch needs: the application handle, the pools, the bodies, and the managed
// `Launcher` (set by the setup step).

struct Runtime {
    std::shared_ptr<platform::App> app;
    std::shared_ptr<BlockingPool> pool;
    // The workers of "game_running" and "update_launcher", apart from `pool` so that a pool full
    // of waiting sign-ins never holds up the game test.
    std::shared_ptr<BlockingPool> async = std::make_shared<BlockingPool>(8);
    Bodies bodies = default_bodies();

    void manage(std::shared_ptr<Launcher> launcher);
    std::shared_ptr<Launcher> launcher() const;

private:
    mutable std::mutex lock_;
    std::shared_ptr<Launcher> launcher_;
};

// For one of the twelve names: starts the command's task and returns true; the task answers
// later. For any other name: drops the invocation and returns false (the channel then answers
// `not_found`).
bool dispatch(const std::shared_ptr<Runtime>& runtime, platform::Invocation invocation);

// "Command {name} not found"
std::string not_found(std::string_view name);

// Runs `body` and returns its result; a body that throws answers
// "the launcher stopped a task: task {id} panicked with message {what}".
Answer blocking(std::uint64_t task_id, const std::function<Answer()>& body);

// Runs `body` as `blocking` does, on a thread of `pool`, and waits for its result: for the
// blocking steps of a command that runs on the async workers.
Answer blocking(BlockingPool& pool, std::function<Answer()> body);

// "the launcher stopped a task: task {id} was cancelled": a task that never got a thread.
std::string cancelled(std::uint64_t task_id);

// A fresh id for a task run through `blocking`.
std::uint64_t next_task_id();

// The compact JSON of a message, as the error value of a reply.
std::string error_json(std::string_view message);

// Starts the game watch thread (watch.cpp); called once, as the set-up step's last act.
void watch_game(std::shared_ptr<platform::App> app, std::shared_ptr<Launcher> launcher);

} // namespace quorvane_launcher::commands
