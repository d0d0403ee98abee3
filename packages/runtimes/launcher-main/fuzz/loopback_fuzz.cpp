// libFuzzer target for what the sign-in's loopback receiver reads from any local process: the
// query decoders on the bytes themselves, and the request line through a real listener, sent
// ahead of the browser's redirect.
#include "lantern_testing/fuzz_require.hpp"
#include "qv_core/json.hpp"
#include "signin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using lantern_testing::require;
using namespace quorvane_launcher;

namespace {

// A client that sends `bytes`, ends its side, and stays open until it goes out of scope. A
// machine out of sockets or ports is no finding: such a run is skipped.
struct Client {
    int fd = -1;
    bool connected = false;
    Client(std::uint16_t port, std::string_view bytes) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (!connected)
            return;
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break; // the listener may have closed already
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
    }
    ~Client() {
        if (fd >= 0)
            ::close(fd);
    }
};

void decoders(std::string_view text) {
    const std::string decoded = signin::percent_decode(text);
    require(qv_core::json::valid_utf8(decoded));
    if (qv_core::json::valid_utf8(text) && text.find_first_of("%+") == std::string_view::npos)
        require(decoded == text);

    std::size_t with_eq = 0;
    for (std::size_t start = 0;;) {
        const std::size_t amp = text.find('&', start);
        const std::string_view piece = text.substr(start, amp - start);
        if (piece.find('=') != std::string_view::npos)
            ++with_eq;
        if (amp == std::string_view::npos)
            break;
        start = amp + 1;
    }
    const auto pairs = signin::callback_query(text);
    require(pairs.size() == with_eq);
    CallbackParams params;
    for (const auto& [k, v] : pairs) {
        require(qv_core::json::valid_utf8(k) && qv_core::json::valid_utf8(v));
        params.insert_or_assign(k, v);
    }
    if (auto code = signin::outcome(params)) {
        require(!params.contains("error"));
        require(*code == params.at("code") && !code->empty());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    decoders(text);

    // The stray request first, then the real redirect: whatever the first one holds, the wait
    // ends with the real code, or with the stray one's when it is itself a matching redirect.
    auto listener = Loopback::bind();
    if (!listener)
        return 0;
    constexpr std::string_view state = "S7", issuer = "https://issuer.test";
    Client stray(listener->port(), text);
    Client real(listener->port(),
                "GET /callback?state=S7&iss=https%3A%2F%2Fissuer.test&code=C0DE HTTP/1.1\r\n\r\n");
    if (!stray.connected || !real.connected)
        return 0;
    auto got = listener->wait(state, issuer, std::chrono::seconds(3), std::chrono::seconds(2));
    if (got && text.find("S7") == std::string_view::npos)
        require(*got == "C0DE");
    return 0;
}
