#pragma once
// The object the page reaches over QWebChannel as "lodera". Program commands go to the
// dispatcher; the shell's own "plugin:" commands are checked here first. Answers and
// events are posted to the GUI thread, whatever thread produced them, and every call is
// answered exactly once.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <QObject>
#include <QString>

#include "commands/dispatcher.hpp"
#include "core/app_handle.hpp"
#include "shell/event_listeners.hpp"

namespace lodera::shell {

using InvokeHandler =
    std::function<void(AppHandle&, std::string_view command, std::string_view args_json, commands::Responder)>;

class Bridge final : public QObject {
  Q_OBJECT
public:
  // `page_trusted` says whether the document now shown is our own page;
  // `shell_command_granted` whether the page may call one of the shell's own commands
  // ("plugin:<component>|<command>"). Without it no shell command is open.
  Bridge(AppHandle& app, InvokeHandler handler, std::function<bool()> page_trusted,
         std::function<bool(std::string_view)> shell_command_granted = {}, QObject* parent = nullptr);

  // Called by the page: `args_json` is the JSON text of the named arguments.
  Q_INVOKABLE void invoke(const QString& command, const QString& args_json, double call_id);

  // Sends an event to every listener of its name; safe from any thread.
  void deliver_event(std::string event, std::string payload_json);

  EventListeners& listeners() { return m_listeners; }

  // A new document replaces the page: its listeners go, and answers still owed to the
  // former document are dropped (the new one numbers its calls from 1 again).
  void new_document();

  // The refusal for a shell command that no grant covers.
  static std::string not_allowed_text(std::string_view command);

Q_SIGNALS:
  void answered(double call_id, bool ok, const QString& json_text);
  void eventDelivered(double handler, const QString& json_text);

private:
  void answer_later(double call_id, bool ok, std::string json_text);
  void invoke_shell_command(std::string_view command, std::string_view args_json, double call_id);
  // "plugin:event|listen" {event, target, handler} answers the listener's id;
  // "plugin:event|unlisten" {event, eventId} answers null.
  void event_command(std::string_view command, std::string_view args_json, double call_id);

  AppHandle& m_app;
  InvokeHandler m_handler;
  std::function<bool()> m_page_trusted;
  std::function<bool(std::string_view)> m_shell_command_granted;
  EventListeners m_listeners;
  std::uint64_t m_document = 0; // read and changed on the GUI thread only
};

} // namespace lodera::shell
