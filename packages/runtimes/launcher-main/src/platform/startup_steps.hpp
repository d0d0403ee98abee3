#pragma once
// The steps of start-up, each with when it began and ended, for whoever wants to see where the
// time to the page's first command goes (the start-up benchmark). Nothing is recorded unless an
// observer is given.
#include <chrono>
#include <functional>
#include <string_view>

namespace quorvane_launcher::platform {

using StepClock = std::chrono::steady_clock;

struct StepTime {
    std::string_view name;
    StepClock::time_point begin, end;
};

// Called once per step as it ends, on the thread that ran it; steps that overlap are told from
// their times.
using StepObserver = std::function<void(const StepTime&)>;

// Times the scope it lives in as the step `name`.
class TimedStep {
public:
    TimedStep(const StepObserver& observer, std::string_view name)
        : observer_(observer), name_(name), begin_(StepClock::now()) {}
    TimedStep(const TimedStep&) = delete;
    TimedStep& operator=(const TimedStep&) = delete;
    ~TimedStep() {
        if (observer_)
            observer_({name_, begin_, StepClock::now()});
    }

private:
    const StepObserver& observer_;
    std::string_view name_;
    StepClock::time_point begin_;
};

} // namespace quorvane_launcher::platform
