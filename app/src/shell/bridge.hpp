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

#include "appconfig/grants.hpp"
#include "commands/dispatcher.hpp"
#include "core/app_handle.hpp"
#include "shell/components.hpp"
#include "shell/event_listeners.hpp"
#include "shell/post_gate.hpp"

namespace lodera::shell {

using InvokeHandler =
    std::function<void(AppHandle&, std::string_view command, std::string_view args_json, commands::Responder)>;

// The access check of one call, by its key as sent: the caller knows the window, the web
// view and the origin of the page now shown.
using AccessCheck = std::function<appconfig::AccessRules::Decision(std::string_view key)>;

// Runs a granted "plugin:" command other than the event component's; false when no
// component answers that key.
using ShellCommandHandler =
    std::function<bool(std::string_view key, std::string_view args_json,
                       const std::vector<appconfig::PermissionGrant>& grants, const ShellReply& reply)>;

class Bridge final : public QObject {
  Q_OBJECT
public:
  // Every call passes `access` first: a call without access is refused with
  // "Command {} not allowed by ACL". The program's own commands then go to `handler`,
  // the shell's own ("plugin:<component>|<command>") to the event component here or to
  // `shell_commands`; a granted key that nothing answers is "Command {} not found".
  Bridge(AppHandle& app, InvokeHandler handler, AccessCheck access, ShellCommandHandler shell_commands = {},
         QObject* parent = nullptr);
  ~Bridge() override;

  // Called by the page: `args_json` is the JSON text of the named arguments.
  Q_INVOKABLE void invoke(const QString& command, const QString& args_json, double call_id);

  // Sends an event to every listener of its name; safe from any thread.
  void deliver_event(std::string event, std::string payload_json);

  EventListeners& listeners() { return m_listeners; }

  // A sender for the page's channel `channel_id`: each message goes to that callback as
  // {index, message}, numbered from 0 in the order sent; safe from any thread. Messages
  // for a document the page has since replaced are dropped.
  ChannelSend channel(std::uint64_t channel_id);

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
  // The answer channel of one call: usable from any thread, answered once; a call whose
  // channel is dropped unanswered is rejected.
  ShellReply reply_for(double call_id, std::string command);
  void invoke_shell_command(std::string_view command, std::string_view args_json,
                            const std::vector<appconfig::PermissionGrant>& grants, double call_id);
  // "plugin:event|listen" {event, target, handler} answers the listener's id;
  // "plugin:event|unlisten" {event, eventId} answers null; "plugin:event|emit"
  // {event, payload} and "plugin:event|emit_to" {target, event, payload} deliver the
  // payload to the listeners of the event and answer null.
  void event_command(std::string_view command, std::string_view args_json, double call_id);

  AppHandle& m_app;
  InvokeHandler m_handler;
  AccessCheck m_access;
  ShellCommandHandler m_shell_commands;
  EventListeners m_listeners;
  std::uint64_t m_document = 0; // read and changed on the GUI thread only
  // Every post from another thread goes through it; closed when this object goes.
  std::shared_ptr<PostGate> m_gate = PostGate::make();
};

} // namespace lodera::shell
