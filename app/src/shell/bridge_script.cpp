/*
 * Builds the script that gives the page its side of the bridge, joins a `Bridge` to a page and
 * judges calls by the page's address. In the script each call gets an id and a stored promise;
 * `answered` brings the id back to settle it, and `eventDelivered` finds a callback by its number.
 * `attach_bridge` has to run before the document that needs the bridge is created, because the
 * script is injected at that moment.
 */
#include "shell/bridge_script.hpp"

#include <QFile>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include "shell/scheme_handler.hpp"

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

// The order matters: the second script returns at once when `QWebChannel` is undefined, so Qt's
// file has to come first.
QString bridge_injection_script() {
  QFile channel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QString script;
  if (channel_js.open(QIODevice::ReadOnly)) script = QString::fromUtf8(channel_js.readAll());
  script += QString::fromUtf8(kLoderaGlobal);
  return script;
}

AccessCheck page_access_check(const appconfig::AccessRules& rules, std::mutex& lock, QWebEnginePage* page,
                              std::string label) {
  // The rules and the lock are held by reference and the page as a plain pointer, so the three
  // must outlive the returned function.
  return [&rules, &lock, page, label = std::move(label)](std::string_view key) {
    // Read anew at each call, because the page may have moved to another address since the check
    // was built.
    const QUrl url = page->url();
    appconfig::CallOrigin origin{is_own_origin(url), {}};
    // The address is filled in only for a foreign page; for our own scheme the local flag alone
    // describes the origin.
    if (!origin.local) origin.url = url.toString(QUrl::FullyEncoded).toStdString();
    std::lock_guard guard(lock);
    return rules.resolve(key, label, label, origin);
  };
}

void attach_bridge(QWebEnginePage& page, Bridge& bridge) {
  // The bridge is the channel's parent and deletes it; the page does not take ownership in
  // `setWebChannel`.
  auto* channel = new QWebChannel(&bridge);
  // The name must match `channel.objects.lodera` in the script.
  channel->registerObject(QStringLiteral("lodera"), &bridge);
  page.setWebChannel(channel);

  QWebEngineScript script;
  script.setName(QStringLiteral("lodera-bridge"));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  // The main world is where the page's own code runs and where `setWebChannel` puts the transport
  // by default; in another world the page would not see `window.__LODERA__`.
  script.setWorldId(QWebEngineScript::MainWorld);
  // The access check sees only the address of the page itself, not that of an embedded frame.
  script.setRunsOnSubFrames(false);
  script.setSourceCode(bridge_injection_script());
  page.scripts().insert(script);

  // A new document starts with no listeners and owes nothing to the former one.
  QObject::connect(&page, &QWebEnginePage::loadStarted, &bridge, [b = &bridge] { b->new_document(); });
}

} // namespace lodera::shell
