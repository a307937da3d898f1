/*
 * Sends one desktop notification per call. The calling thread takes the lock, starts libnotify if
 * the process has not done so yet, and asks the server on every call whether it reads markup,
 * which decides if the body is escaped. The notification is then built, shown and released before
 * the lock goes.
 */
#include "platform/notifier_libnotify.hpp"

#include <libnotify/notify.h>

namespace lodera::platform {

namespace {

bool server_reads_markup() {
  GList* caps = notify_get_server_caps();
  // No capabilities, or an empty list, leaves this false, so the body goes out unescaped.
  bool markup = false;
  for (GList* it = caps; it; it = it->next)
    if (it->data && std::string_view(static_cast<const char*>(it->data)) == "body-markup") markup = true;
  g_list_free_full(caps, g_free);
  return markup;
}

} // namespace

std::string notification_body(std::string_view body, bool server_reads_markup) {
  if (!server_reads_markup) return std::string(body);
  // The length is passed because a string_view need not end in NUL. For example "a<b & c" becomes
  // "a&lt;b &amp; c".
  gchar* escaped = g_markup_escape_text(body.data(), static_cast<gssize>(body.size()));
  std::string out = escaped ? escaped : "";
  g_free(escaped);
  return out;
}

LibnotifyNotifier::LibnotifyNotifier(std::string app_name) : m_app_name(std::move(app_name)) {}

LibnotifyNotifier::~LibnotifyNotifier() = default;

std::expected<void, std::string> LibnotifyNotifier::show(std::string_view title, std::string_view body) {
  // libnotify keeps process-wide state; one notification at a time.
  std::lock_guard guard(m_mutex);
  if (!notify_is_initted() && !notify_init(m_app_name.c_str()))
    return std::unexpected(std::string("libnotify could not be initialised"));

  std::string title_text(title);
  std::string body_text = notification_body(body, server_reads_markup());
  NotifyNotification* notification = notify_notification_new(title_text.c_str(), body_text.c_str(), nullptr);
  if (!notification) return std::unexpected(std::string("libnotify could not build the notification"));
  GError* error = nullptr;
  gboolean shown = notify_notification_show(notification, &error);
  std::expected<void, std::string> result;
  // The message is copied into the result here, before the error that owns it is freed.
  if (!shown) result = std::unexpected(std::string(error && error->message ? error->message : "unknown failure"));
  if (error) g_error_free(error);
  g_object_unref(notification);
  return result;
}

} // namespace lodera::platform
