#pragma once
// Bounded waits that keep the Qt event loop turning, and running script in a page.

#include <chrono>
#include <functional>
#include <optional>

#include <QCoreApplication>
#include <QThread>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineScript>

namespace lodera::testing {

inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

// Runs `script` in the page's main world and answers its value (not awaited).
inline std::optional<QVariant> run_js(QWebEnginePage& page, const QString& script,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto result = std::make_shared<std::optional<QVariant>>();
  page.runJavaScript(script, QWebEngineScript::MainWorld, [result](const QVariant& v) { *result = v; });
  if (!wait_until([&] { return result->has_value(); }, timeout)) return std::nullopt;
  return **result;
}

// Starts an expression that yields a promise, stores its settled outcome as JSON text
// under a fresh name, and waits for it: "ok:<json>" or "err:<json>".
inline std::optional<QString> await_js(QWebEnginePage& page, const QString& promise_expression,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  static int counter = 0;
  QString slot = QStringLiteral("__test_result_%1").arg(++counter);
  QString script = QStringLiteral("Promise.resolve().then(() => (%1)).then("
                                  "v => { window.%2 = 'ok:' + JSON.stringify(v === undefined ? null : v); },"
                                  "e => { window.%2 = 'err:' + JSON.stringify(e); }); true")
                       .arg(promise_expression, slot);
  if (!run_js(page, script)) return std::nullopt;
  std::optional<QString> outcome;
  bool settled = wait_until(
      [&] {
        auto v = run_js(page, QStringLiteral("window.%1 === undefined ? null : window.%1").arg(slot));
        if (v && v->isValid() && !v->isNull()) outcome = v->toString();
        return outcome.has_value();
      },
      timeout);
  if (!settled) return std::nullopt;
  return outcome;
}

} // namespace lodera::testing
