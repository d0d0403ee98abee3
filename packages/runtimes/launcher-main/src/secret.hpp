#pragma once
// SecretString: text that holds a credential (an access or refresh token, the stored session
// secret). Its bytes are overwritten with zeros before the memory is released or reused, so a
// token does not linger in freed heap blocks. It is never formatted or logged implicitly.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane_launcher {

// Overwrites `n` bytes at `p` in a way the optimiser may not drop.
void wipe_bytes(void* p, std::size_t n);

// Wipes the values of name/value pairs in place: request headers that carry a token.
template <class Pairs> void wipe_values(Pairs& pairs) {
    for (auto& [name, value] : pairs)
        wipe_bytes(value.data(), value.capacity());
}

class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string_view s) : value_(s) {}
    // Takes over `s`; the caller's string is left empty.
    static SecretString adopt(std::string&& s) {
        SecretString out;
        out.value_.swap(s);
        return out;
    }
    SecretString(const SecretString& other) : value_(other.value_) {}
    SecretString(SecretString&& other) noexcept { value_.swap(other.value_); }
    SecretString& operator=(const SecretString& other) {
        if (this != &other)
            assign(other.value_);
        return *this;
    }
    SecretString& operator=(SecretString&& other) noexcept {
        if (this != &other) {
            clear();
            value_.swap(other.value_);
        }
        return *this;
    }
    ~SecretString() { clear(); }

    // Replaces the contents; the old bytes are wiped first.
    void assign(std::string_view s) {
        clear();
        value_.assign(s.data(), s.size());
    }
    void clear() {
        wipe_bytes(value_.data(), value_.capacity());
        value_.clear();
    }

    std::string_view view() const { return value_; }
    const char* data() const { return value_.data(); }
    std::size_t size() const { return value_.size(); }
    bool empty() const { return value_.empty(); }

    friend bool operator==(const SecretString& a, const SecretString& b) {
        return a.value_ == b.value_;
    }
    friend bool operator==(const SecretString& a, std::string_view b) { return a.value_ == b; }

private:
    std::string value_;
};

} // namespace quorvane_launcher
