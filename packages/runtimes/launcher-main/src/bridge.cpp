#include "bridge.hpp"

#include "qv_auction_ingest/hex.hpp"
#include "qv_core/json.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace json = qv_core::json;

namespace quorvane_launcher::bridge {

bool is_own_url(std::string_view url) {
    if (!url.starts_with(origin))
        return false;
    std::string_view rest = url.substr(origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

namespace {

bool same_token(std::string_view a, std::string_view b) {
    return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view op_name(WindowOp op) {
    switch (op) {
    case WindowOp::Minimize:
        return "minimize";
    case WindowOp::Close:
        return "close";
    case WindowOp::StartDragging:
        return "start_dragging";
    case WindowOp::ToggleMaximize:
        return "toggle_maximize";
    }
    return "";
}

} // namespace

std::expected<Request, std::string> read_request(std::string_view message, std::string_view token) {
    const std::string refused = "request not allowed: the page is not the launcher's own";
    auto v = json::parse(message);
    if (!v || v->kind != json::Kind::Object)
        return std::unexpected(refused);
    const json::Value* t = v->find("token");
    if (!t || t->kind != json::Kind::String || !same_token(t->text, token)) {
        return std::unexpected(refused);
    }
    const json::Value* kind = v->find("kind");
    if (!kind || kind->kind != json::Kind::String) {
        return std::unexpected(std::string("request not allowed: it names no kind"));
    }
    if (kind->text == "invoke") {
        const json::Value* command = v->find("command");
        const json::Value* args = v->find("args");
        if (!command || command->kind != json::Kind::String) {
            return std::unexpected(std::string("invoke not allowed: it names no command"));
        }
        std::string args_json = "{}";
        if (args && !args->is_null())
            args_json = json::compact(*args);
        return Invoke{command->text, std::move(args_json)};
    }
    if (kind->text == "window") {
        const json::Value* op = v->find("op");
        if (op && op->kind == json::Kind::String) {
            for (WindowOp candidate : {WindowOp::Minimize, WindowOp::Close, WindowOp::StartDragging,
                                       WindowOp::ToggleMaximize}) {
                if (op->text == op_name(candidate))
                    return WindowRequest{candidate};
            }
            return std::unexpected(fmt::format("window.{} not allowed on window main", op->text));
        }
        return std::unexpected(std::string("window request not allowed: it names no operation"));
    }
    return std::unexpected(fmt::format("{} not allowed on window main", kind->text));
}

std::string reply_ok(std::string_view value_json) {
    return fmt::format("{{\"ok\":true,\"value\":{}}}", value_json);
}

std::string reply_error(std::string_view error_json) {
    return fmt::format("{{\"ok\":false,\"error\":{}}}", error_json);
}

std::string make_token() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // Without a random source nothing tells our page from another: refuse to start.
        std::fprintf(stderr, "quorvane-launcher: no random source for the page token\n");
        std::abort();
    }
    return qv_auction_ingest::hex::encode_hex(
        std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string script(std::string_view token) {
    // Held in a closure: page scripts see the bridge object, never the token or the handler.
    static constexpr std::string_view source = R"JS((() => {
  'use strict';
  if (window.top !== window || window.location.origin !== 'lantern://localhost') return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.lantern;
  if (!handler) return;
  const token = '@TOKEN@';
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const freeze = Object.freeze;

  // The message has no prototype and is built with its own properties only, so a setter or a
  // toJSON that page script plants on Object.prototype never sees the token.
  const send = (fields) => {
    const request = { __proto__: null, ...fields, token };
    return post(stringify(request)).then((text) => {
      const reply = parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  };

  const listeners = new Map();
  const deliver = (name, payloadText) => {
    const set = listeners.get(name);
    if (!set) return;
    const payload = parse(payloadText);
    for (const h of [...set]) {
      try { h({ event: name, payload }); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, '__LANTERN_DELIVER__', { value: deliver });

  const currentWindow = freeze({
    minimize: () => send({ kind: 'window', op: 'minimize' }),
    close: () => send({ kind: 'window', op: 'close' }),
  });

  const bridge = freeze({
    core: freeze({
      invoke: (command, args) =>
        send({ kind: 'invoke', command: String(command), args: args === undefined ? {} : args }),
    }),
    event: freeze({
      listen: (name, handler) => {
        if (typeof handler !== 'function') return Promise.reject('listen needs a function');
        const key = String(name);
        if (!listeners.has(key)) listeners.set(key, new Set());
        const entry = (e) => handler(e);
        listeners.get(key).add(entry);
        return Promise.resolve(() => { const s = listeners.get(key); if (s) s.delete(entry); });
      },
    }),
    window: freeze({ getCurrentWindow: () => currentWindow }),
  });
  Object.defineProperty(window, '__LANTERN__', { value: bridge });

  window.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    const target = e.target;
    if (!(target instanceof Element) || !target.hasAttribute('data-lantern-drag-region')) return;
    e.preventDefault();
    send({ kind: 'window', op: e.detail === 2 ? 'toggle_maximize' : 'start_dragging' })
      .catch(() => {});
  }, true);
})();
)JS";
    std::string out(source);
    const std::string_view placeholder = "@TOKEN@";
    out.replace(out.find(placeholder), placeholder.size(), token);
    return out;
}

} // namespace quorvane_launcher::bridge
