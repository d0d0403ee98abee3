#pragma once
// Handing work to the GTK main loop from any thread.
#include <glib.h>

#include <functional>
#include <future>
#include <type_traits>

namespace quorvane_launcher::platform::linux_gui {

// Runs `fn` on the main loop later; returns at once.
inline void post(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        g_main_context_default(), G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Runs `fn` on the main loop and waits for its result; directly when already there.
template <class F> auto on_main(F&& fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (g_main_context_is_owner(g_main_context_default()))
        return fn();
    auto done = std::make_shared<std::promise<R>>();
    auto result = done->get_future();
    post([done, &fn] {
        if constexpr (std::is_void_v<R>) {
            fn();
            done->set_value();
        } else {
            done->set_value(fn());
        }
    });
    return result.get();
}

} // namespace quorvane_launcher::platform::linux_gui
