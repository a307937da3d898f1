/*
 * Gives code written against AppHandle real background work while its visible effects are only
 * recorded. Events, opened targets and notifications are appended to vectors under the mutex of
 * the object that holds them, and a fake whose `failure` is set returns that text and leaves its
 * data as it was. The mutexes cover the methods only, so a test that touches the public fields
 * directly must do so while no task is using them.
 */
#include "headless_app.hpp"

#include "platform/inotify_watcher.hpp"

namespace lodera::testing {

std::expected<std::filesystem::path, std::string> FakeKnownFolders::resolve(KnownFolder folder) const {
  // Read without a lock, so set the flag before tasks may call. The paths below are only composed;
  // no folder is created here.
  if (unavailable) return std::unexpected(std::string("unknown path"));
  switch (folder) {
  case KnownFolder::RoamingAppData: return m_root / "config";
  case KnownFolder::LocalAppData: return m_root / "data";
  case KnownFolder::Downloads: return m_root / "home" / "Downloads";
  case KnownFolder::Home: return m_root / "home";
  }
  return std::unexpected(std::string("unknown path"));
}

std::expected<std::optional<std::string>, std::string> MemoryCredentialStore::read(std::string_view service,
                                                                                   std::string_view account) {
  std::lock_guard guard(m_mutex);
  if (failure) return std::unexpected(*failure);
  auto it = entries.find({std::string(service), std::string(account)});
  // A missing entry is a success with an empty optional, which keeps "no secret stored" apart from
  // "the store failed".
  if (it == entries.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

std::expected<void, std::string> MemoryCredentialStore::write(std::string_view service, std::string_view account,
                                                              std::string_view secret) {
  std::lock_guard guard(m_mutex);
  if (failure) return std::unexpected(*failure);
  entries[{std::string(service), std::string(account)}] = std::string(secret);
  return {};
}

std::expected<bool, std::string> MemoryCredentialStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard guard(m_mutex);
  if (failure) return std::unexpected(*failure);
  // erase() returns 0 or 1 here, so removing an unknown pair gives false and no error.
  return entries.erase({std::string(service), std::string(account)}) > 0;
}

std::size_t RecordingOpener::calls() {
  std::lock_guard guard(m_mutex);
  return m_calls;
}

std::expected<void, std::string> RecordingOpener::open_path(const std::filesystem::path& path) {
  std::lock_guard guard(m_mutex);
  // Counted before the failure check: after one failed and one successful call, calls() is 2 and
  // `opened` holds one item.
  ++m_calls;
  if (failure) return std::unexpected(*failure);
  opened.push_back(path.string());
  return {};
}

std::expected<void, std::string> RecordingOpener::open_url(std::string_view url) {
  std::lock_guard guard(m_mutex);
  ++m_calls;
  if (failure) return std::unexpected(*failure);
  // Shares the list with open_path, so the order across paths and addresses is kept.
  opened.emplace_back(url);
  return {};
}

std::expected<void, std::string> RecordingNotifier::show(std::string_view title, std::string_view body) {
  std::lock_guard guard(m_mutex);
  if (failure) return std::unexpected(*failure);
  shown.emplace_back(std::string(title), std::string(body));
  return {};
}

HeadlessApp::HeadlessApp(std::filesystem::path root)
    : folders(std::move(root)), watch_backend_impl(std::make_unique<platform::InotifyBackend>()),
      m_runtime(std::make_unique<TaskRuntime>(2)), m_transfers(std::make_unique<TransferQueue>()) {}

// Tasks first: a command's first steps may still be queueing its transfer.
HeadlessApp::~HeadlessApp() {
  // Left to member destruction, m_transfers would go first, being declared last; the explicit
  // resets reverse that.
  m_runtime.reset();
  m_transfers.reset();
}

void HeadlessApp::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  // Runs outside the lock, so the callback may call events() without deadlocking on m_mutex.
  if (on_emit) on_emit(event, payload);
  {
    std::lock_guard guard(m_mutex);
    m_events.push_back({std::string(event), payload});
  }
  m_changed.notify_all();
}

void HeadlessApp::spawn(std::function<void()> task) {
  // Counted before the hand-over, so a running task is already included in the count.
  ++tasks_spawned;
  m_runtime->spawn(std::move(task));
}

void HeadlessApp::spawn_transfer(std::string turn, std::function<void()> task) {
  ++transfers_spawned;
  m_transfers->submit(std::move(turn), std::move(task));
}

// Only records the code, a later call replacing an earlier one; the process goes on.
void HeadlessApp::exit(int code) {
  std::lock_guard guard(m_mutex);
  exit_code = code;
}

void HeadlessApp::show_main_window() {
  std::lock_guard guard(m_mutex);
  window_visible = true;
}

void HeadlessApp::hide_main_window() {
  std::lock_guard guard(m_mutex);
  window_visible = false;
}

std::vector<RecordedEvent> HeadlessApp::events() {
  std::lock_guard guard(m_mutex);
  return m_events;
}

// Counts all events recorded since construction, those before this call included: to wait for a
// second one after the first was seen, pass 2. The predicate is checked before sleeping, so a
// count already reached returns at once.
bool HeadlessApp::wait_for_events(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (auto& e : m_events) seen += e.name == name;
    return seen >= count;
  });
}

} // namespace lodera::testing
