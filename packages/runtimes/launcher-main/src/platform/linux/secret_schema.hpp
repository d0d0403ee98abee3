#pragma once
// The Secret Service schema of the launcher's items: named after the application identifier,
// with the string attributes "service" and "account".
#include <libsecret/secret.h>

namespace quorvane_launcher::platform::linux_backend {

const SecretSchema* secret_schema();

} // namespace quorvane_launcher::platform::linux_backend
