/*
 * Carries requests from the page to native code and the answers back, all as JSON text. A call on
 * window.__LANTERN__ gets a number and leaves as a DOM event; the relay adds the launch token and
 * posts it to the handler, and read_request turns it into an Invoke or a WindowRequest. The
 * answer, wrapped by reply_ok or reply_error, returns through the relay under the same number and
 * settles the waiting promise. relay_script and read_request must be given the same token, or
 * requests are refused.
 */
#include "bridge.hpp"

#include "diagnostics.hpp"
#include "qv_auction_ingest/hex.hpp"
#include "qv_core/json.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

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

// CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how much
// matched. It needs equal lengths, hence the size test first; the empty test is there because
// comparing zero bytes counts as a match.
bool same_token(std::string_view a, std::string_view b) {
    return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// These spellings must match the op strings that script() sends. read_request compares against
// them, so a new WindowOp needs a case here and a place in the list there.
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
    // Unparsable text, a non-object and a missing or wrong token all get the same refusal, and the
    // token is checked before the kind is looked at.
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
        // Absent and null arguments become {}. Other values pass through, even an array such as
        // [1]; whether it is an object is checked when Args reads it.
        if (args && !args->is_null())
            args_json = json::compact(*args);
        return Invoke{command->text.str(), std::move(args_json)};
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

// Both envelopes insert their argument as it stands, so it must already be JSON: true gives
// {"ok":true,"value":true}, while a plain sentence has to be quoted first.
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
        diagnose("no random source for the page token");
        std::abort();
    }
    return qv_auction_ingest::hex::encode_hex(
        std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Requests and replies are an id, a newline and JSON, cut at the first newline. If the third call
// closes the window, it sends 3, a newline and {"kind":"window","op":"close"}; the reply starting
// with 3 settles that promise, and a reply with an unknown id is ignored. Events go to a copy of
// the listener set, so a handler may unsubscribe while it runs, and one that throws does not stop
// the others.
std::string script() {
    // The page's side: window.__LANTERN__ and the drag strip. It holds neither the token nor the
    // handler, which only the relay in its own script world can reach; requests go to the relay
    // as DOM events, as text.
    return R"JS((() => {
  'use strict';
  if (window.top !== window || window.location.origin !== 'lantern://localhost') return;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const freeze = Object.freeze;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const listen = EventTarget.prototype.addEventListener;
  const Custom = CustomEvent;
  const target = document;

  const pending = new Map();
  let next = 0;
  listen.call(target, 'lantern-reply', (e) => {
    const text = String(e.detail);
    const cut = text.indexOf('\n');
    const id = Number(text.slice(0, cut));
    const settle = pending.get(id);
    if (!settle) return;
    pending.delete(id);
    settle(text.slice(cut + 1));
  });

  const send = (fields) => new Promise((resolve, reject) => {
    const id = ++next;
    pending.set(id, (text) => {
      const reply = parse(text);
      if (reply.ok) resolve(reply.value); else reject(reply.error);
    });
    dispatch.call(target, new Custom('lantern-request', { detail: id + '\n' + stringify(fields) }));
  });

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
    const t = e.target;
    if (!(t instanceof Element) || !t.hasAttribute('data-lantern-drag-region')) return;
    e.preventDefault();
    send({ kind: 'window', op: e.detail === 2 ? 'toggle_maximize' : 'start_dragging' })
      .catch(() => {});
  }, true);
})();
)JS";
}

// The token is added after the page's fields, so it replaces a token field among them. A rejected
// post becomes an error reply, so the page's promise still settles.
std::string relay_script(std::string_view token) {
    // Runs in the bridge's own script world of the top frame only: page script and other frames
    // never see this world's objects, so only this relay can post to the handler. The message
    // is built with no prototype, so nothing inherited ever sees the token.
    static constexpr std::string_view source = R"JS((() => {
  'use strict';
  if (window.top !== window || window.location.origin !== 'lantern://localhost') return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.lantern;
  if (!handler) return;
  const token = '@TOKEN@';
  document.addEventListener('lantern-request', (e) => {
    const text = String(e.detail);
    const cut = text.indexOf('\n');
    const id = text.slice(0, cut);
    let fields;
    try { fields = JSON.parse(text.slice(cut + 1)); } catch (err) { return; }
    const request = { __proto__: null, ...fields, token };
    const answer = (reply) => document.dispatchEvent(
      new CustomEvent('lantern-reply', { detail: id + '\n' + reply }));
    handler.postMessage(JSON.stringify(request)).then(answer,
      (err) => answer(JSON.stringify({ ok: false, error: String(err) })));
  });
})();
)JS";
    std::string out(source);
    const std::string_view placeholder = "@TOKEN@";
    // The token lands between single quotes unescaped, so it must hold no quote, backslash or line
    // break; make_token's hex digits meet that.
    out.replace(out.find(placeholder), placeholder.size(), token);
    return out;
}

} // namespace quorvane_launcher::bridge
