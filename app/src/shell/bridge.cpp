/*
 * Takes calls from the page and sends JSON text back through the signals `answered` and
 * `eventDelivered`. `invoke` asks the access check first, then splits on the prefix "plugin:"
 * between the program's handler and the shell's commands, of which four event commands are handled
 * here. Replies, channel messages and events pass through the shared gate, while refusals and
 * event answers are queued straight on the object. Replies and channels remember the document
 * number they were made under and are dropped once it has changed; events instead look up their
 * listeners at delivery.
 */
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
  // Runs when the last copy of the reply function is destroyed, on whatever thread that happens,
  // so `m_post` must work from any thread.
  ~CallSlot() {
    if (!m_answered.exchange(true)) m_post(false, json_string(fmt::format("Command {} was not answered", m_command)));
  }
  void answer(commands::Outcome outcome, std::string json_text) {
    // The exchange reads and sets the flag in one step, so of two threads answering together only
    // one posts; the later answer is dropped silently.
    if (m_answered.exchange(true)) return;
    m_post(outcome == commands::Outcome::Resolved, std::move(json_text));
  }

private:
  std::function<void(bool, std::string)> m_post;
  std::string m_command;
  std::atomic<bool> m_answered{false};
};

} // namespace

Bridge::Bridge(AppHandle& app, InvokeHandler handler, AccessCheck access, ShellCommandHandler shell_commands,
               QObject* parent)
    : QObject(parent), m_app(app), m_handler(std::move(handler)), m_access(std::move(access)),
      m_shell_commands(std::move(shell_commands)) {}

// Workers read no pointer to this object once it has begun to go.
Bridge::~Bridge() { m_gate->close(); }

std::string Bridge::not_allowed_text(std::string_view command) { return appconfig::not_allowed_text(command); }

void Bridge::new_document() {
  m_listeners.clear();
  // Whatever was made under the old number now fails its comparison. A reply made under document 3
  // that arrives under 4 is dropped, so it cannot settle the new page's call with the same id.
  ++m_document;
}

// For the GUI thread only, since it reads `m_document` and uses this object without the gate. The
// queued call delivers the answer after the current call has returned to the event loop.
void Bridge::answer_later(double call_id, bool ok, std::string json_text) {
  QPointer<Bridge> self(this);
  QMetaObject::invokeMethod(
      this,
      [self, document = m_document, call_id, ok, text = std::move(json_text)] {
        if (self && self->m_document == document) Q_EMIT self->answered(call_id, ok, QString::fromStdString(text));
      },
      Qt::QueuedConnection);
}

ShellReply Bridge::reply_for(double call_id, std::string command) {
  // The slot may outlive this object (a task answering after the window is gone); it
  // posts through the gate, which this object closes before it goes.
  QPointer<Bridge> self(this);
  // A `std::function` must be copyable and a slot with an atomic is not, so copies of the reply
  // share one slot and one answered flag. The document number is captured now, which spares a
  // worker from reading `m_document` later.
  auto slot = std::make_shared<CallSlot>(
      [self, target = this, gate = m_gate, document = m_document, call_id](bool ok, std::string text) {
        gate->post(target, [self, document, call_id, ok, text = std::move(text)] {
          if (self && self->m_document == document) Q_EMIT self->answered(call_id, ok, QString::fromStdString(text));
        });
      },
      std::move(command));
  return [slot](bool ok, std::string json_text) {
    slot->answer(ok ? commands::Outcome::Resolved : commands::Outcome::Rejected, std::move(json_text));
  };
}

void Bridge::invoke(const QString& command, const QString& args_json, double call_id) {
  std::string name = command.toStdString();
  std::string args = args_json.toStdString();
  appconfig::AccessRules::Decision decision = m_access ? m_access(name) : appconfig::AccessRules::Decision{};
  if (!decision.allowed()) {
    answer_later(call_id, false, json_string(not_allowed_text(name)));
    return;
  }
  // The prefix is looked at only after the access check, so program commands and shell commands
  // are both subject to it.
  if (name.starts_with("plugin:")) {
    invoke_shell_command(name, args, decision.grants, call_id);
    return;
  }
  // Made before the handler runs: if the handler drops its responder without answering, the slot
  // goes with it and the page gets a rejection.
  ShellReply reply = reply_for(call_id, name);
  m_handler(m_app, name, args, [reply](commands::Outcome outcome, std::string json_text) {
    reply(outcome == commands::Outcome::Resolved, std::move(json_text));
  });
}

void Bridge::invoke_shell_command(std::string_view command, std::string_view args_json,
                                  const std::vector<appconfig::PermissionGrant>& grants, double call_id) {
  if (command.starts_with("plugin:event|")) {
    // 13 is the length of "plugin:event|", so "plugin:event|listen" leaves "listen". An event name
    // outside these four goes on to `m_shell_commands` like another component's command.
    const std::string_view name = command.substr(13);
    if (name == "listen" || name == "unlisten" || name == "emit" || name == "emit_to") {
      event_command(command, args_json, call_id);
      return;
    }
  }
  ShellReply reply = reply_for(call_id, std::string(command));
  // True means the component has taken over the reply and may still answer later. False must mean
  // it left the reply unused, as the refusal below would otherwise be ignored as a second answer.
  if (m_shell_commands && m_shell_commands(command, args_json, grants, reply)) return;
  reply(false, json_string(fmt::format("Command {} not found", command)));
}

namespace {

// Event names the page may use: letters, digits and "-", "/", ":", "_".
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  // `std::isalnum` is undefined for negative values, which a plain char can hold, hence the
  // unsigned type.
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  }
  return true;
}

// An event target names every listener ("Any"), or the window or web view "main".
bool targets_main(const nlohmann::ordered_json& target) {
  auto kind = target.find("kind");
  if (kind == target.end() || !kind->is_string()) return false;
  // Apart from "Any" the kind is not compared, only the label: {"kind":"Window","label":"main"}
  // passes, and the same with the label "other" does not.
  if (*kind == "Any") return true;
  auto label = target.find("label");
  return label != target.end() && label->is_string() && *label == "main";
}

} // namespace

void Bridge::event_command(std::string_view command, std::string_view args_json, double call_id) {
  auto refuse = [&](std::string_view text) { answer_later(call_id, false, json_string(text)); };
  // Ordered, so a payload reaches the listeners with its members as the page wrote them.
  nlohmann::ordered_json args = nlohmann::ordered_json::parse(args_json, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, malformed text parses to a discarded value, which is not an object
  // either, so both cases end in this refusal.
  if (!args.is_object()) return refuse(fmt::format("invalid args for command `{}`: expected an object", command));
  auto event = args.find("event");
  if (event == args.end() || !event->is_string() || !valid_event_name(event->get_ref<const std::string&>()))
    return refuse(fmt::format("invalid args `event` for command `{}`: expected an event name", command));
  const std::string& name = event->get_ref<const std::string&>();

  if (command == "plugin:event|listen") {
    auto handler = args.find("handler");
    // The parser marks only non-negative integers as unsigned: 7 passes, while -1, 7.0 and "7" are
    // refused.
    if (handler == args.end() || !handler->is_number_unsigned())
      return refuse(fmt::format("invalid args `handler` for command `{}`: expected a callback id", command));
    // Two numbers are in play: `handler` is the page's callback, to which events are sent, and
    // `id` names this registration for a later unlisten.
    std::uint64_t id = m_listeners.listen(name, handler->get<std::uint64_t>());
    return answer_later(call_id, true, std::to_string(id));
  }
  if (command == "plugin:event|unlisten") {
    auto event_id = args.find("eventId");
    if (event_id == args.end() || !event_id->is_number_unsigned())
      return refuse(fmt::format("invalid args `eventId` for command `{}`: expected a listener id", command));
    m_listeners.unlisten(name, event_id->get<std::uint64_t>());
    return answer_later(call_id, true, "null");
  }
  // emit and emit_to: the page speaks to its own listeners only, the one page there is.
  if (command == "plugin:event|emit_to") {
    auto target = args.find("target");
    if (target == args.end() || !target->is_object())
      return refuse(fmt::format("invalid args `target` for command `{}`: expected an event target", command));
    // A target other than the page is no error: the call resolves with null and nothing is
    // delivered.
    if (!targets_main(*target)) return answer_later(call_id, true, "null");
  }
  auto payload = args.find("payload");
  std::string payload_text = payload == args.end() ? "null" : payload->dump();
  deliver_event(name, std::move(payload_text));
  answer_later(call_id, true, "null");
}

ChannelSend Bridge::channel(std::uint64_t channel_id) {
  QPointer<Bridge> self(this);
  // Shared by copies of the sender, so they continue one numbering instead of each starting at 0.
  auto next = std::make_shared<std::atomic<std::uint64_t>>(0);
  return [self, target = this, gate = m_gate, document = m_document, channel_id, next](std::string json_message) {
    // The message must already be JSON text, as it is inserted unquoted: a first message `true`
    // becomes {"index":0,"message":true}.
    std::string text = fmt::format(R"({{"index":{},"message":{}}})", next->fetch_add(1), json_message);
    // `target` is only handed to Qt while the gate is open, that is while it lives.
    gate->post(target, [self, document, channel_id, text = std::move(text)] {
      if (self && self->m_document == document)
        Q_EMIT self->eventDelivered(static_cast<double>(channel_id), QString::fromStdString(text));
    });
  };
}

void Bridge::deliver_event(std::string event, std::string payload_json) {
  QPointer<Bridge> self(this);
  m_gate->post(this, [self, event = std::move(event), payload = std::move(payload_json)] {
    if (!self) return;
    // The lookup happens in the posted step, on the GUI thread, so a listener removed between the
    // post and this point gets nothing and one added in between is served.
    for (const auto& listener : self->m_listeners.listeners_of(event)) {
      // {event, id, payload}: the page's listener reads `payload`.
      std::string message =
          fmt::format(R"({{"event":{},"id":{},"payload":{}}})", json_string(event), listener.id, payload);
      Q_EMIT self->eventDelivered(static_cast<double>(listener.handler), QString::fromStdString(message));
    }
  });
}

} // namespace lodera::shell
