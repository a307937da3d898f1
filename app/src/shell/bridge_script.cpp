#include "shell/bridge_script.hpp"

#include <QFile>

namespace lodera::shell {
namespace {

// Defines `window.__LODERA__` {invoke, callback, uncallback} over the channel object
// "lodera". Calls made before the channel is up wait in a queue. Answers and events
// cross as JSON text; a refusal of the shell arrives as a JSON string.
constexpr const char* kLoderaGlobal = R"JS(
(function () {
  "use strict";
  if (window.__LODERA__ || typeof QWebChannel === "undefined" || !window.qt || !qt.webChannelTransport) return;
  var pending = new Map();
  var callbacks = new Map();
  var nextCall = 1;
  var nextCallback = 1;
  var queued = [];
  var remote = null;

  function parse(text) {
    try { return JSON.parse(text); } catch (e) { return text; }
  }

  new QWebChannel(qt.webChannelTransport, function (channel) {
    remote = channel.objects.lodera;
    remote.answered.connect(function (id, ok, text) {
      var call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (ok) call.resolve(parse(text)); else call.reject(parse(text));
    });
    remote.eventDelivered.connect(function (handler, text) {
      var fn = callbacks.get(handler);
      if (fn) fn(parse(text));
    });
    var waiting = queued;
    queued = [];
    waiting.forEach(function (c) { remote.invoke(c[0], c[1], c[2]); });
  });

  var api = {
    invoke: function (cmd, args) {
      return new Promise(function (resolve, reject) {
        var text;
        try {
          text = JSON.stringify(args === undefined ? {} : args);
        } catch (e) {
          reject(String(e));
          return;
        }
        var id = nextCall++;
        pending.set(id, { resolve: resolve, reject: reject });
        if (remote) remote.invoke(String(cmd), text, id); else queued.push([String(cmd), text, id]);
      });
    },
    callback: function (fn) {
      var id = nextCallback++;
      callbacks.set(id, fn);
      return id;
    },
    uncallback: function (id) {
      callbacks.delete(id);
    }
  };
  Object.defineProperty(window, "__LODERA__", { value: Object.freeze(api), writable: false, configurable: false });
})();
)JS";

} // namespace

QString bridge_injection_script() {
  QFile channel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QString script;
  if (channel_js.open(QIODevice::ReadOnly)) script = QString::fromUtf8(channel_js.readAll());
  script += QString::fromUtf8(kLoderaGlobal);
  return script;
}

} // namespace lodera::shell
