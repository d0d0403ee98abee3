#pragma once
// Helpers of the tests that run inside testing/gui-session: shell commands, waiting for a state,
// child processes, the launcher's window on the X display, names on the private session bus, and
// the real gnome-keyring on it.
#include "lantern_testing/temp_dir.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace lantern_testing {

// Runs `command` through the shell; its standard output without trailing blanks and line ends.
inline std::string shell(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// A child process with its standard error in a file (and its standard output in another, or
// nowhere), killed at the end if it still runs.
class Process {
public:
    Process(std::vector<std::string> argv, std::filesystem::path err,
            std::optional<std::filesystem::path> out = std::nullopt)
        : err_(std::move(err)) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Started as a desktop starts a program: with the standard streams and nothing else of
        // the test's, whose open connections would vary from one start to the next.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        if (out)
            posix_spawn_file_actions_addopen(&actions, 1, out->c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        else
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Process() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    // The exit status once the process has ended within `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        wait_until([&] { return poll(); }, limit);
        return status_;
    }
    bool running() { return !poll(); }
    // Asks the process to end (SIGTERM), and kills it if it has not within `limit`.
    void stop(std::chrono::milliseconds limit = std::chrono::seconds(3)) {
        if (pid_ <= 0 || poll())
            return;
        ::kill(pid_, SIGTERM);
        if (!wait(limit)) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    pid_t pid() const { return pid_; }
    std::string stderr_text() const { return read_file(err_); }

private:
    bool poll() {
        if (status_)
            return true;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return true;
        }
        return false;
    }
    pid_t pid_ = -1;
    std::filesystem::path err_;
    std::optional<int> status_;
};

inline const std::string title = "Mossbury\u2019s Lantern";

// The X window of the launcher, visible ones only when asked.
inline std::string find_window(bool visible_only) {
    return shell(std::string("xdotool search ") + (visible_only ? "--onlyvisible " : "") +
                 "--name '^Mossbury.{1,3}s Lantern$' 2>/dev/null | head -n1");
}

// A call of the session bus's own interface with one name, its reply as dbus-send prints it.
inline std::string bus_call(const std::string& method, const std::string& name) {
    return shell("dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                 "/org/freedesktop/DBus org.freedesktop.DBus." +
                 method + " string:" + name + " 2>/dev/null");
}

inline bool has_owner(const std::string& name) {
    return bus_call("NameHasOwner", name).ends_with("boolean true");
}

// The process that owns a bus name, or -1.
inline pid_t owner_pid(const std::string& name) {
    const std::string reply = bus_call("GetConnectionUnixProcessID", name);
    const auto at = reply.rfind("uint32 ");
    return at == std::string::npos ? -1 : static_cast<pid_t>(std::stol(reply.substr(at + 7)));
}

// The real gnome-keyring on this session bus, unlocked, for as long as the object lives. The
// daemon detaches itself; its process is found through the bus name it owns.
class Keyring {
public:
    Keyring() {
        shell("printf lantern-test | gnome-keyring-daemon --unlock --components=secrets");
        if (!wait_until([] { return has_owner(name); }, std::chrono::seconds(10)))
            return;
        pid_ = owner_pid(name);
    }
    ~Keyring() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            wait_until([] { return !has_owner(name); }, std::chrono::seconds(5));
        }
    }
    Keyring(const Keyring&) = delete;
    Keyring& operator=(const Keyring&) = delete;
    bool running() const { return pid_ > 0; }

private:
    static constexpr const char* name = "org.freedesktop.secrets";
    pid_t pid_ = -1;
};

} // namespace lantern_testing
