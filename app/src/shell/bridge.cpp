#include "shell/bridge.hpp"

#include <atomic>

#include <QMetaObject>
#include <QPointer>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace lodera::shell {
namespace {

std::string json_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// One call's answer channel: the first answer wins, and a call dropped unanswered is
// still rejected, so no promise of the page waits forever.
class CallSlot {
public:
  CallSlot(std::function<void(bool, std::string)> post, std::string command)
      : m_post(std::move(post)), m_command(std::move(command)) {}
  ~CallSlot() {
    if (!m_answered.exchange(true)) m_post(false, json_string(fmt::format("Command {} was not answered", m_command)));
  }
  void answer(commands::Outcome outcome, std::string json_text) {
    if (m_answered.exchange(true)) return;
    m_post(outcome == commands::Outcome::Resolved, std::move(json_text));
  }

private:
  std::function<void(bool, std::string)> m_post;
  std::string m_command;
  std::atomic<bool> m_answered{false};
};

} // namespace

Bridge::Bridge(AppHandle& app, InvokeHandler handler, std::function<bool()> page_trusted, QObject* parent)
    : QObject(parent), m_app(app), m_handler(std::move(handler)), m_page_trusted(std::move(page_trusted)) {}

std::string Bridge::not_allowed_text(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

void Bridge::answer_later(double call_id, bool ok, std::string json_text) {
  QPointer<Bridge> self(this);
  QMetaObject::invokeMethod(
      this,
      [self, call_id, ok, text = std::move(json_text)] {
        if (self) Q_EMIT self->answered(call_id, ok, QString::fromStdString(text));
      },
      Qt::QueuedConnection);
}

void Bridge::invoke(const QString& command, const QString& args_json, double call_id) {
  std::string name = command.toStdString();
  std::string args = args_json.toStdString();
  if (m_page_trusted && !m_page_trusted()) {
    answer_later(call_id, false, json_string(not_allowed_text(name)));
    return;
  }
  if (name.starts_with("plugin:")) {
    invoke_shell_command(name, args, call_id);
    return;
  }
  // The slot may outlive this object (a task answering after the window is gone); it
  // posts through a guarded pointer.
  QPointer<Bridge> self(this);
  auto slot = std::make_shared<CallSlot>(
      [self, call_id](bool ok, std::string text) {
        if (!self) return;
        QMetaObject::invokeMethod(
            self.data(),
            [self, call_id, ok, text = std::move(text)] {
              if (self) Q_EMIT self->answered(call_id, ok, QString::fromStdString(text));
            },
            Qt::QueuedConnection);
      },
      name);
  m_handler(m_app, name, args,
            [slot](commands::Outcome outcome, std::string json_text) { slot->answer(outcome, std::move(json_text)); });
}

void Bridge::invoke_shell_command(std::string_view command, std::string_view, double call_id) {
  // The grants of the window come later; until then no shell command is open to the page.
  answer_later(call_id, false, json_string(not_allowed_text(command)));
}

void Bridge::deliver_event(std::string event, std::string payload_json) {
  QPointer<Bridge> self(this);
  QMetaObject::invokeMethod(
      this,
      [self, event = std::move(event), payload = std::move(payload_json)] {
        if (!self) return;
        for (const auto& listener : self->m_listeners.listeners_of(event)) {
          // {event, id, payload}: the page's listener reads `payload`.
          std::string message = fmt::format(R"({{"event":{},"id":{},"payload":{}}})", json_string(event),
                                            listener.id, payload);
          Q_EMIT self->eventDelivered(static_cast<double>(listener.handler), QString::fromStdString(message));
        }
      },
      Qt::QueuedConnection);
}

} // namespace lodera::shell
