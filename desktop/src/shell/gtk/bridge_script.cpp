/*
 * Builds the page script by putting the token into a constant template.
 */
#include "shell/gtk/bridge_script.h"

namespace vm::desktop {

namespace {

// listen stores its handler before it posts the call, so an event that arrives ahead of the reply
// still finds it; a failed call takes it out again. The dispatch ignores a number without a
// handler, as after unsubscribing.
constexpr std::string_view kScript = R"JS((() => {
  "use strict";
  if (window.vaultmere) return;
  const channel = window.webkit.messageHandlers.vaultmere;
  const token = "@TOKEN@";
  const invoke = (cmd, args) =>
    channel.postMessage({ token, cmd: String(cmd), args: args === undefined ? {} : args }).then((text) => {
      const reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  const handlers = new Map();
  let next = 1;
  const listen = async (event, handler) => {
    const number = next++;
    handlers.set(number, handler);
    let id;
    try {
      id = await invoke("plugin:event|listen", { event, handler: number });
    } catch (error) {
      handlers.delete(number);
      throw error;
    }
    return async () => {
      handlers.delete(number);
      await invoke("plugin:event|unlisten", { event, eventId: id });
    };
  };
  Object.defineProperty(window, "__vaultmereDispatch", {
    value: (event, id, number, payload) => {
      const handler = handlers.get(number);
      if (handler) handler({ event, id, payload: JSON.parse(payload) });
    },
  });
  Object.defineProperty(window, "vaultmere", {
    value: Object.freeze({ core: Object.freeze({ invoke }), event: Object.freeze({ listen }) }),
    enumerable: true,
  });
})();
)JS";

}  // namespace

std::string bridge_script(std::string_view token) {
  std::string script(kScript);
  constexpr std::string_view kMark = "@TOKEN@";
  // The token goes into a quoted script string unescaped, so it must hold no quotes, backslashes
  // or line breaks; hexadecimal digits meet that.
  script.replace(script.find(kMark), kMark.size(), token);
  return script;
}

}  // namespace vm::desktop
