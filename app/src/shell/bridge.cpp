#include "shell/bridge.hpp"

#include <atomic>
#include <cctype>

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

Bridge::Bridge(AppHandle& app, InvokeHandler handler, std::function<bool()> page_trusted,
               std::function<bool(std::string_view)> shell_command_granted, QObject* parent)
    : QObject(parent), m_app(app), m_handler(std::move(handler)), m_page_trusted(std::move(page_trusted)),
      m_shell_command_granted(std::move(shell_command_granted)) {}

std::string Bridge::not_allowed_text(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

void Bridge::new_document() {
  m_listeners.clear();
  ++m_document;
}

void Bridge::answer_later(double call_id, bool ok, std::string json_text) {
  QPointer<Bridge> self(this);
  QMetaObject::invokeMethod(
      this,
      [self, document = m_document, call_id, ok, text = std::move(json_text)] {
        if (self && self->m_document == document) Q_EMIT self->answered(call_id, ok, QString::fromStdString(text));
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
      [self, document = m_document, call_id](bool ok, std::string text) {
        if (!self) return;
        QMetaObject::invokeMethod(
            self.data(),
            [self, document, call_id, ok, text = std::move(text)] {
              if (self && self->m_document == document)
                Q_EMIT self->answered(call_id, ok, QString::fromStdString(text));
            },
            Qt::QueuedConnection);
      },
      name);
  m_handler(m_app, name, args,
            [slot](commands::Outcome outcome, std::string json_text) { slot->answer(outcome, std::move(json_text)); });
}

void Bridge::invoke_shell_command(std::string_view command, std::string_view args_json, double call_id) {
  if (!m_shell_command_granted || !m_shell_command_granted(command)) {
    answer_later(call_id, false, json_string(not_allowed_text(command)));
    return;
  }
  if (command == "plugin:event|listen" || command == "plugin:event|unlisten") {
    event_command(command, args_json, call_id);
    return;
  }
  answer_later(call_id, false, json_string(fmt::format("Command {} not found", command)));
}

namespace {

// Event names the page may use: letters, digits and "-", "/", ":", "_".
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  }
  return true;
}

} // namespace

void Bridge::event_command(std::string_view command, std::string_view args_json, double call_id) {
  auto refuse = [&](std::string_view text) { answer_later(call_id, false, json_string(text)); };
  nlohmann::json args = nlohmann::json::parse(args_json, nullptr, /*allow_exceptions=*/false);
  if (!args.is_object()) return refuse(fmt::format("invalid args for command `{}`: expected an object", command));
  auto event = args.find("event");
  if (event == args.end() || !event->is_string() || !valid_event_name(event->get_ref<const std::string&>()))
    return refuse(fmt::format("invalid args `event` for command `{}`: expected an event name", command));
  const std::string& name = event->get_ref<const std::string&>();

  if (command == "plugin:event|listen") {
    auto handler = args.find("handler");
    if (handler == args.end() || !handler->is_number_unsigned())
      return refuse(fmt::format("invalid args `handler` for command `{}`: expected a callback id", command));
    std::uint64_t id = m_listeners.listen(name, handler->get<std::uint64_t>());
    return answer_later(call_id, true, std::to_string(id));
  }
  auto event_id = args.find("eventId");
  if (event_id == args.end() || !event_id->is_number_unsigned())
    return refuse(fmt::format("invalid args `eventId` for command `{}`: expected a listener id", command));
  m_listeners.unlisten(name, event_id->get<std::uint64_t>());
  answer_later(call_id, true, "null");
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
