/*
 * Implements the platform's window and app interfaces in memory, so code written against them runs
 * without a display. A test fills the public fields first, such as the windows, the queued picks
 * and the error texts, where an empty error text means success. Calls from the code under test
 * then answer from those fields and append to the record fields, which the test reads afterwards.
 * The mutex covers events, restarts, opened addresses and the picker's fields; windows, trays and
 * the exit status are used without it.
 */
#pragma once
// A stand-in for the application handle in headless tests: records events, window calls and the
// tray, answers the folder picker from a queue, and can be told to fail a window step.
#include "platform/app.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace lantern_testing {

class FakeWindow : public quorvane_launcher::platform::Window {
public:
    explicit FakeWindow(std::string label) : label_(std::move(label)) {}
    std::string_view label() const override { return label_; }
    std::expected<void, std::string> show() override { return step("show"); }
    std::expected<void, std::string> hide() override { return step("hide"); }
    std::expected<void, std::string> unminimize() override { return step("unminimize"); }
    std::expected<void, std::string> set_focus() override { return step("set_focus"); }

    std::vector<std::string> calls;
    std::string fail_step; // this step answers an error
    std::string fail_text = "the window is gone";

private:
    // The call is recorded before the failure check, so a failing step still shows in calls. With
    // fail_step "show", show() adds "show" and answers fail_text while hide() succeeds; an empty
    // fail_step matches no step.
    std::expected<void, std::string> step(const char* name) {
        calls.emplace_back(name);
        if (fail_step == name)
            return std::unexpected(fail_text);
        return {};
    }
    std::string label_;
};

class FakeApp : public quorvane_launcher::platform::App {
public:
    // The result shares ownership with the list, so a test sees the calls made on it. The first
    // match wins if labels repeat, and an unknown label gives null.
    std::shared_ptr<quorvane_launcher::platform::Window> window(std::string_view label) override {
        for (auto& w : windows)
            if (w->label() == label)
                return w;
        return nullptr;
    }
    std::expected<void, std::string>
    add_tray(quorvane_launcher::platform::TraySetup setup) override {
        // A refused tray is not recorded, so has_tray stays false for it; emit differs and records
        // even when it fails.
        if (!tray_error.empty())
            return std::unexpected(tray_error);
        trays.push_back(std::move(setup));
        return {};
    }
    bool has_tray(std::string_view id) override {
        for (auto& t : trays)
            if (t.id == id)
                return true;
        return false;
    }
    // Unlike a real exit this returns, so the caller's following code still runs; a later call
    // overwrites the status.
    void exit(int status) override { exit_status = status; }
    // Kept, not run: it would replace the test process.
    void restart(std::function<void()> then) override {
        std::lock_guard g(lock);
        restarts.push_back(std::move(then));
    }
    std::expected<void, std::string> emit(std::string_view name, std::string payload) override {
        // The hook runs before the lock is taken because it may call back into this object, and
        // locking a std::mutex twice on one thread would deadlock.
        if (on_emit)
            on_emit(name, payload);
        std::lock_guard g(lock);
        events.emplace_back(std::string(name), std::move(payload));
        if (!emit_error.empty())
            return std::unexpected(emit_error);
        return {};
    }
    std::expected<std::optional<std::filesystem::path>, std::string>
    pick_folder(std::string title, std::optional<std::filesystem::path> start) override {
        std::lock_guard g(lock);
        picker_titles.push_back(std::move(title));
        picker_starts.push_back(std::move(start));
        // An empty queue answers "no folder chosen", not an error. With one path queued, the first
        // call gets it and later calls get an empty optional.
        if (picks.empty())
            return std::optional<std::filesystem::path>{};
        auto p = std::move(picks.front());
        picks.pop_front();
        return p;
    }
    std::expected<void, std::string> open_url(std::string_view url) override {
        std::lock_guard g(lock);
        opened.emplace_back(url);
        return {};
    }

    // Public so that a test can hold it while reading records that other threads may still append
    // to; release it before calling a method that locks it.
    std::mutex lock;
    // Called with each event before it is recorded (tests act "while" something happens).
    std::function<void(std::string_view name, const std::string& payload)> on_emit;
    std::string emit_error; // every emit answers this error after recording
    std::vector<std::shared_ptr<FakeWindow>> windows;
    std::vector<quorvane_launcher::platform::TraySetup> trays;
    std::string tray_error;
    std::optional<int> exit_status;
    std::vector<std::function<void()>> restarts;
    std::vector<std::pair<std::string, std::string>> events;
    std::deque<std::optional<std::filesystem::path>> picks;
    std::vector<std::string> picker_titles;
    std::vector<std::optional<std::filesystem::path>> picker_starts;
    std::vector<std::string> opened;
};

} // namespace lantern_testing
