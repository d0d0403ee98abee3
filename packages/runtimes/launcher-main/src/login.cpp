// The sign-in half of Launcher: the session in memory, the stored secret and the service calls
// that hand out a valid access token.
#include "crypto.hpp"
#include "state.hpp"
#include "token.hpp"

namespace quorvane_launcher {

namespace {

// Stands in when no credential store was given: every call fails, nothing is kept anywhere.
class NoSecretStore : public platform::SecretStore {
public:
    std::expected<std::optional<SecretString>, platform::SecretStoreError>
    load(std::string_view, std::string_view) override {
        return std::unexpected(platform::SecretStoreError{"no credential storage"});
    }
    std::expected<void, platform::SecretStoreError> store(std::string_view, std::string_view,
                                                          std::string_view) override {
        return std::unexpected(platform::SecretStoreError{"no credential storage"});
    }
    std::expected<void, platform::SecretStoreError> remove(std::string_view,
                                                           std::string_view) override {
        return std::unexpected(platform::SecretStoreError{"no credential storage"});
    }
};

// Drops whatever detail the store reported and answers with one fixed message, so callers of
// access() and account() see the same text for a storage failure.
ApiError storage_error() {
    return ApiError::unexpected(std::string(token::storage_message));
}

} // namespace

// Touches memory only; the stored secret stays until token::clear runs. With signed_out set, the
// next access() answers "no token" at once instead of reading the store again.
void Login::reset() {
    access.reset(); // SecretString wipes itself
    marker.reset();
    expires.reset();
    signed_out = true;
}

// Saves the refresh token first and changes the session only after that succeeds, so a failure
// leaves the fields as they were. An existing marker is kept: a renewal through access() is still
// the same session, and callers of access_for() that hold the marker keep working. A Login without
// a marker gets a new random one.
std::expected<void, std::string> Login::install(platform::SecretStore& store, Tokens tokens) {
    std::optional<std::string> new_marker;
    if (!marker) {
        auto bytes = crypto::random_bytes(16);
        if (!bytes)
            return std::unexpected(std::string("Randomness unavailable"));
        new_marker = crypto::base64url_encode(*bytes);
    }
    if (auto stored = token::store(store, tokens.refresh_token.view()); !stored)
        return std::unexpected(stored.error());
    expires = tokens.expires_at;
    access = std::move(tokens.access_token);
    signed_out = false;
    if (new_marker)
        marker = std::move(new_marker);
    return {};
}

// Memory is emptied before the store is asked, so the session ends here even when removing the
// secret fails.
std::expected<void, std::string> Login::clear(platform::SecretStore& store) {
    reset();
    return token::clear(store);
}

platform::SecretStore& Launcher::secrets() {
    static NoSecretStore none;
    return secrets_ ? *secrets_ : none;
}

// The callers here hold login_lock_ throughout, network renewal included, so two threads cannot
// renew with the same refresh token. An empty optional means signed out; an error means that the
// state could not be settled.
std::expected<std::optional<SecretString>, ApiError> Launcher::access(Login& login) {
    if (login.signed_out)
        return std::optional<SecretString>{};
    // A Login with no expiry yet falls through to the store, which is how a saved secret becomes
    // an access token.
    if (login.expires && std::chrono::system_clock::now() < *login.expires)
        return login.access ? std::optional<SecretString>(*login.access) : std::nullopt;

    auto loaded = token::load(secrets());
    if (!loaded)
        return std::unexpected(storage_error());
    if (!*loaded) {
        // Remembers the empty store, so later calls return before reading it again.
        login.signed_out = true;
        return std::optional<SecretString>{};
    }
    SecretString secret = std::move(**loaded); // wiped when this call returns
    std::string_view value = secret.view();
    if (!value.starts_with(token::prefix)) {
        // A secret of the older scheme: revoke it at the service, then forget it.
        if (auto revoked = api_.sign_out(value); !revoked)
            return std::unexpected(revoked.error());
        login.reset();
        if (!token::clear(secrets()))
            return std::unexpected(storage_error());
        return std::optional<SecretString>{};
    }
    auto renewed = oidc::refresh(api_.endpoint(), data_dir_, value.substr(token::prefix.size()));
    if (!renewed)
        return std::unexpected(renewed.error());
    // An empty result means the service rejected the refresh token for good, so it is forgotten.
    // The error return above leaves the stored secret in place for another try.
    if (!*renewed) {
        if (!login.clear(secrets()))
            return std::unexpected(storage_error());
        return std::optional<SecretString>{};
    }
    if (!login.install(secrets(), std::move(**renewed)))
        return std::unexpected(storage_error());
    return std::optional<SecretString>(*login.access);
}

std::expected<std::optional<SecretString>, ApiError> Launcher::access() {
    std::lock_guard guard(login_lock_);
    return access(login_);
}

std::optional<SecretString> Launcher::token() {
    auto t = access();
    if (!t)
        return std::nullopt;
    return std::move(*t);
}

// The marker comparison and the token come from one hold of the lock, so the account cannot change
// between them.
std::expected<SecretString, std::string> Launcher::access_for(std::string_view marker) {
    std::lock_guard guard(login_lock_);
    if (!login_.marker || *login_.marker != marker)
        return std::unexpected(std::string("Account changed"));
    auto t = access(login_);
    if (!t)
        return std::unexpected(t.error().text());
    if (!*t)
        return std::unexpected(std::string("Sign in first"));
    return std::move(**t);
}

std::optional<std::string> Launcher::session_marker() const {
    std::lock_guard guard(login_lock_);
    return login_.marker;
}

std::expected<std::optional<Account>, ApiError> Launcher::account() {
    std::optional<SecretString> token;
    {
        std::lock_guard guard(login_lock_);
        auto t = access(login_);
        if (!t)
            return std::unexpected(t.error());
        token = std::move(*t);
    }
    if (!token)
        return std::optional<Account>{};
    // The service call runs without the lock; the token is checked again afterwards.
    auto me = api_.me(token->view());
    if (!me)
        return std::unexpected(me.error());
    if (*me)
        return std::move(*me);
    std::lock_guard guard(login_lock_);
    // A renewal or a new sign-in may have replaced the token while me() ran unlocked. The
    // comparison keeps a late refusal of the old token from ending the newer session.
    if (login_.access && *login_.access == *token) {
        if (!login_.clear(secrets()))
            return std::unexpected(storage_error());
    }
    return std::optional<Account>{};
}

std::expected<void, std::string> Launcher::signed_in(Tokens tokens) {
    std::lock_guard guard(login_lock_);
    // Built apart from login_, so a failed install leaves the current session in memory. Having no
    // marker, it receives a new one, and access_for() then refuses callers holding the previous
    // marker.
    Login fresh;
    if (auto installed = fresh.install(secrets(), std::move(tokens)); !installed)
        return std::unexpected(installed.error());
    login_ = std::move(fresh);
    return {};
}

std::expected<void, std::string> Launcher::sign_out() {
    std::lock_guard guard(login_lock_);
    bool revoke_failed = false;
    auto t = access(login_);
    if (!t) {
        revoke_failed = true;
    } else if (*t) {
        revoke_failed = !api_.sign_out((*t)->view());
    }
    // Runs whether or not the token could be revoked: the user is signed out locally in either
    // case. A storage error is reported in preference to a failed revocation.
    login_.reset();
    if (auto cleared = token::clear(secrets()); !cleared)
        return std::unexpected(cleared.error());
    if (revoke_failed)
        return std::unexpected(std::string(revoke_failed_message));
    return {};
}

} // namespace quorvane_launcher
