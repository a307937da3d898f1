/*
 * Lets a browser hand a token back to this program through a short-lived HTTP server on 127.0.0.1.
 * A connection thread parks its request in a slot on a queue and sleeps until the slot is
 * answered, while the thread in wait_for_browser_callback takes slots off the queue, judges their
 * query and answers with a small page. The queue, the closing flag and the failure text share the
 * listener's mutex; a slot has its own mutex for the answer. The listener has to be started first,
 * since the invitation address needs its port, and the address and the wait must use the same
 * state token.
 */
#include "auth/pairing.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "core/text.hpp"

namespace lodera::auth {

namespace {

constexpr std::string_view kPageHead =
    "<!doctype html><meta charset=\"utf-8\"><title>Lodera</title>\n"
    "<style>\n"
    "  body{margin:0;height:100vh;display:flex;align-items:center;justify-content:center;\n"
    "       background:#0f2137;color:#eef2f8;font:16px/1.5 Montserrat,system-ui,sans-serif}\n"
    "  .card{max-width:380px;padding:34px 32px;border:1px solid rgba(255,255,255,.1);\n"
    "        border-radius:16px;background:rgba(255,255,255,.04);text-align:center}\n"
    "  .mark{width:38px;height:38px;margin:0 auto 16px;border-radius:11px;background:#1d3a57;\n"
    "        color:#fff;display:flex;align-items:center;justify-content:center;font-weight:700}\n"
    "  p{margin:0;color:#9fb0c6;font-size:15px}\n"
    "</style>\n"
    "<div class=\"card\"><div class=\"mark\">L</div><p>";
constexpr std::string_view kPageTail = "</p></div>";

bool is_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string decoded_text(std::string_view text) { return lossy_utf8(percent_decode(text)); }

// CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not tell
// how many leading characters matched. It needs equal lengths, hence the size test first.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A wait cut into milliseconds, never rounded down to nothing.
std::chrono::milliseconds ceil_ms(std::chrono::steady_clock::duration left) {
  // With 0.3 ms left this gives 1 ms; a truncating cast would give 0, and the caller's loop would
  // spin without sleeping until the deadline.
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

} // namespace

Result<std::string> draw_state_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return fail(AppError::other("générateur aléatoire indisponible"));
  std::string out;
  out.reserve(64);
  // The leading zero is kept, so 0x0a becomes "0a" and 32 bytes fill exactly the 64 characters
  // reserved.
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  // Clears the raw bytes from the stack; a plain memset just before the return could be optimised
  // away.
  OPENSSL_cleanse(bytes, sizeof bytes);
  return out;
}

// Works on bytes, not characters: "é" in UTF-8 becomes "%C3%A9", and a blank becomes "%20" rather
// than "+".
std::string pairing_query_encode(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (is_alnum(c))
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string invitation_url(std::string_view app_url, std::uint16_t port, std::string_view state,
                           std::string_view device_name) {
  while (!app_url.empty() && app_url.back() == '/') app_url.remove_suffix(1);
  return fmt::format("{}{}?port={}&state={}&name={}", app_url, "/fr/device", port, pairing_query_encode(state),
                     pairing_query_encode(device_name));
}

std::map<std::string, std::string> parse_callback_query(std::string_view target) {
  std::map<std::string, std::string> out;
  auto mark = target.find('?');
  if (mark == std::string_view::npos) return out;
  std::string_view query = target.substr(mark + 1);
  while (true) {
    auto amp = query.find('&');
    // For the last piece `amp` is npos, so substr takes the rest of the query and the loop ends
    // below.
    std::string_view piece = query.substr(0, amp);
    auto eq = piece.find('=');
    if (!piece.empty() && eq != std::string_view::npos) {
      // "+" has to become a blank before percent-decoding: "a%2Bb+c" gives "a+b c", while the
      // other order would lose the real plus.
      std::string value(piece.substr(eq + 1));
      for (char& c : value)
        if (c == '+') c = ' ';
      out.insert_or_assign(decoded_text(piece.substr(0, eq)), decoded_text(value));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string pairing_page(std::string_view message) {
  std::string out(kPageHead);
  out += message;
  out += kPageTail;
  return out;
}

// ---------------------------------------------------------------------------------------
// The listener

struct PairingRequest::Slot {
  // Shared by the connection thread, which waits on `answered`, and the side that answers.
  // `target` is set before the slot is shared and not changed afterwards, so it is read without
  // the mutex; `done`, `status` and `body` are written under it.
  explicit Slot(std::string target_text) : target(std::move(target_text)) {}
  std::string target;
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  int status = 503;
  std::string body;

  // The first answer wins: a later call, such as the 503 from a destructor after a page was given,
  // finds `done` set and changes nothing.
  void finish(int answer_status, std::string answer_body) {
    {
      std::lock_guard guard(mutex);
      if (done) return;
      done = true;
      status = answer_status;
      body = std::move(answer_body);
    }
    answered.notify_all();
  }
};

PairingRequest::PairingRequest(std::shared_ptr<Slot> slot) : m_slot(std::move(slot)) {}
PairingRequest::PairingRequest(PairingRequest&&) noexcept = default;
PairingRequest::~PairingRequest() {
  // A moved-from request has a null slot and must not answer for the one that took it over.
  if (m_slot) m_slot->finish(503, {});
}

const std::string& PairingRequest::target() const { return m_slot->target; }

void PairingRequest::respond_page(int status, std::string_view message) {
  m_slot->finish(status, pairing_page(message));
}

struct PairingListener::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<std::shared_ptr<PairingRequest::Slot>> queue;
  // Weak, so this list keeps no finished slot alive. Once handed over, a slot has left `queue`,
  // and the destructor can reach it only through here.
  std::vector<std::weak_ptr<PairingRequest::Slot>> waiting; // every request still on a connection
  bool closing = false;
  std::optional<std::string> failure;

  // On a connection thread of the server: queue the request and wait for its answer.
  void handle(const httplib::Request& request, httplib::Response& response) {
    auto slot = std::make_shared<PairingRequest::Slot>(request.target);
    {
      // The test of `closing` and both pushes share one lock: a request either sees the flag or is
      // in `waiting` before the destructor collects it, so none is left asleep.
      std::lock_guard guard(mutex);
      if (closing) {
        response.status = 503;
        return;
      }
      queue.push_back(slot);
      waiting.push_back(slot);
    }
    arrived.notify_all();
    std::unique_lock held(slot->mutex);
    // The predicate also covers an answer given before this thread began to wait, whose
    // notification it would have missed.
    slot->answered.wait(held, [&] { return slot->done; });
    response.status = slot->status;
    if (!slot->body.empty()) response.set_content(slot->body, "text/html; charset=utf-8");
  }

  // Slots are answered before the join, because connection threads sleep in handle until then and
  // the server thread could not finish. They are collected under the listener's mutex but answered
  // after its release, so the two kinds of lock are not nested.
  ~Impl() {
    std::vector<std::shared_ptr<PairingRequest::Slot>> left;
    {
      std::lock_guard guard(mutex);
      closing = true;
      queue.clear();
      for (auto& weak : waiting)
        if (auto slot = weak.lock()) left.push_back(std::move(slot));
    }
    for (auto& slot : left) slot->finish(503, {});
    server.stop();
    if (thread.joinable()) thread.join();
  }
};

PairingListener::PairingListener(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
PairingListener::~PairingListener() = default;

std::expected<std::unique_ptr<PairingListener>, std::string> PairingListener::start() {
  auto impl = std::make_unique<Impl>();
  // The handlers and the server thread keep this plain pointer. It stays valid when the unique_ptr
  // moves into the listener, since the Impl itself does not move, and ~Impl joins the thread
  // before its members go.
  Impl* raw = impl.get();
  auto handler = [raw](const httplib::Request& request, httplib::Response& response) {
    raw->handle(request, response);
  };
  raw->server.Get(".*", handler);
  raw->server.Post(".*", handler);
  raw->server.Put(".*", handler);
  raw->server.Patch(".*", handler);
  raw->server.Delete(".*", handler);
  raw->server.Options(".*", handler);
  // One request per connection and short reads, so that dropping the listener never
  // waits on an idle browser connection.
  raw->server.set_keep_alive_max_count(1);
  raw->server.set_read_timeout(2, 0);
  // Binding happens here, before the thread starts, so the port is known and a failure can be
  // returned directly.
  raw->port = raw->server.bind_to_any_port("127.0.0.1");
  if (raw->port <= 0) return std::unexpected(std::string("impossible d'ouvrir un port sur 127.0.0.1"));
  raw->thread = std::thread([raw] {
    bool clean = raw->server.listen_after_bind();
    std::lock_guard guard(raw->mutex);
    if (!clean && !raw->closing) raw->failure = "le serveur local s'est arrêté";
    raw->arrived.notify_all();
  });
  // stop() only reaches a server that has started listening: wait for it, so that a
  // listener dropped at once still ends its thread.
  for (int i = 0; i < 2000 && !raw->server.is_running(); ++i) {
    // `failure` is written by the server thread, hence the lock. A failure only ends this wait:
    // start still returns the listener, and receive reports the error.
    std::lock_guard guard(raw->mutex);
    if (raw->failure) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::unique_ptr<PairingListener>(new PairingListener(std::move(impl)));
}

std::uint16_t PairingListener::port() const { return static_cast<std::uint16_t>(m_impl->port); }

std::expected<std::optional<PairingRequest>, std::string> PairingListener::receive(std::chrono::milliseconds wait) {
  std::unique_lock held(m_impl->mutex);
  // Queued requests are handed out before a failure is reported, and the failure stays set, so
  // later calls report it too.
  m_impl->arrived.wait_for(held, wait, [&] { return !m_impl->queue.empty() || m_impl->failure.has_value(); });
  if (!m_impl->queue.empty()) {
    auto slot = std::move(m_impl->queue.front());
    m_impl->queue.pop_front();
    return std::optional<PairingRequest>(PairingRequest(std::move(slot)));
  }
  if (m_impl->failure) return std::unexpected(*m_impl->failure);
  return std::optional<PairingRequest>();
}

Result<BrowserCallback> wait_for_browser_callback(std::unique_ptr<PairingListener> listener,
                                                  const std::string& expected_state,
                                                  std::chrono::milliseconds timeout) {
  // One deadline for the whole loop: stray requests use up the time and do not extend it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail(AppError::other("Délai dépassé : aucune réponse du navigateur."));
    auto received = listener->receive(ceil_ms(deadline - now));
    if (!received) return fail(AppError::other(fmt::format("écoute locale interrompue : {}", received.error())));
    if (!*received) continue;
    PairingRequest request = std::move(**received);
    auto query = parse_callback_query(request.target());

    auto token = query.find("token");
    // A request without a token, such as the browser asking for an icon, does not end the pairing.
    if (token == query.end()) {
      request.respond_page(404, "Requête inattendue.");
      continue;
    }
    auto state = query.find("state");
    // From here on the request is decisive: a wrong state or a missing username ends the pairing
    // instead of waiting for another try.
    if (state == query.end() || !same_secret(state->second, expected_state)) {
      request.respond_page(400, "Jeton d'état invalide.");
      return fail(AppError::other("La réponse du navigateur ne correspond pas à la demande (état invalide)."));
    }
    auto username = query.find("username");
    if (username == query.end()) {
      request.respond_page(400, "Réponse incomplète.");
      return fail(AppError::protocol("callback sans username"));
    }
    // The page is given before the return drops the listener, whose destructor would otherwise
    // answer this slot with an empty 503.
    request.respond_page(200, "Appareil autorisé. Vous pouvez fermer cet onglet et revenir à Lodera.");
    BrowserCallback callback{std::move(token->second), std::move(username->second), std::nullopt};
    if (auto org = query.find("org"); org != query.end()) callback.org = std::move(org->second);
    return callback;
  }
}

} // namespace lodera::auth
