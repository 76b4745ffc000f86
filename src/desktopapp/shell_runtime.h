// The page's side of the bridge, served as /shell/runtime.js (an ES module):
// Call(name, ...args) resolves with the bound method's result or rejects
// with its error text; Events.On(name, handler) calls handler({data}) for
// each event of that name, in emit order, and gives a function that stops it.
#pragma once

#include <string_view>

namespace desktopapp {

inline constexpr std::string_view kShellRuntimeJS = R"JS(
export async function Call(name, ...args) {
  let response;
  try {
    response = await fetch('/shell/call', {
      method: 'POST',
      credentials: 'same-origin',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({name, args}),
    });
  } catch (e) {
    throw String(e && e.message ? e.message : e);
  }
  let body = null;
  try { body = await response.json(); } catch (e) { body = null; }
  if (!response.ok || body === null) throw 'shell: HTTP ' + response.status;
  if (Object.prototype.hasOwnProperty.call(body, 'error')) throw body.error;
  return body.result;
}

const handlers = new Map();
let source = null;

function listen() {
  if (source) return;
  source = new EventSource('/shell/events');
  source.onmessage = (message) => {
    let event;
    try { event = JSON.parse(message.data); } catch (e) { return; }
    for (const handler of handlers.get(event.name) || []) {
      try { handler({data: event.data}); } catch (e) { console.error(e); }
    }
  };
}

export const Events = {
  On(name, handler) {
    listen();
    if (!handlers.has(name)) handlers.set(name, new Set());
    handlers.get(name).add(handler);
    return () => handlers.get(name).delete(handler);
  },
};
)JS";

}  // namespace desktopapp
