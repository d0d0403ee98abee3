#pragma once
// A named pipe that no program writes to, as a player's tool may leave in a folder. Opening it to
// read waits for a writer; a test of code that should refuse it at once runs that code through
// `finishes`, which lets a waiting reader go after a while, so that the test fails instead of
// hanging.
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lantern_testing {

class Fifo {
public:
    explicit Fifo(std::filesystem::path path) : path_(std::move(path)) {
        if (::mkfifo(path_.c_str(), 0644) != 0)
            throw std::runtime_error("could not make the pipe " + path_.string());
    }
    const std::filesystem::path& path() const { return path_; }

    // The result of `work`, run on a thread of its own, when it comes back within `limit`; none
    // when it waited on the pipe that long (it is then let go with an end of file, and its result
    // dropped).
    template <class Work>
    auto finishes(Work work, std::chrono::milliseconds limit = std::chrono::seconds(5))
        -> std::optional<decltype(work())> {
        auto done = std::async(std::launch::async, std::move(work));
        if (done.wait_for(limit) == std::future_status::ready)
            return done.get();
        while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            // A writer that comes and goes: the reader's open returns and its read ends.
            int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
        }
        return std::nullopt;
    }

private:
    std::filesystem::path path_;
};

} // namespace lantern_testing
