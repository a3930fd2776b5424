/*
 * Runs libcurl transfers on a network thread of their own and delivers each response on the thread
 * running the given io_context. `send` records the completion under a fresh id in the core-side
 * map and queues the request under a mutex. It then wakes the network thread's `curl_multi_poll`.
 * That thread starts queued transfers, drives the multi handle, and posts each finished response
 * back through `asio::post`. There `Core::finish` runs the completion if the id is still pending.
 * The network side holds the core side only weakly, so responses arriving after the client is gone
 * are dropped.
 */
#include "native/native_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace kivora::native {

namespace asio = boost::asio;

namespace {

constexpr long kMaxRedirects = 10;
// Pull answers carry whole tables; anything beyond this is not the service.
constexpr size_t kMaxBodyBytes = 64 * 1024 * 1024;
// The longest the network thread waits with nothing to do; curl shortens it
// whenever a transfer has a deadline, and a new request wakes it at once.
constexpr int kIdleWaitMillis = 60 * 60 * 1000;

// Global curl setup must happen before the first multi handle; `call_once` makes several clients
// constructed at once run it only once per process.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool hasControlOrSpace(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
}

// Unlike names, values may hold spaces and tabs; any other control byte such as CR or LF is
// refused, since it would end the header line early.
bool hasControl(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7F;
  });
}

// `b` must be lowercase, since only `a` is lowered; lengths must match, so "Content-Type" equals
// "content-type" but "Content-Types" does not.
bool equalsNoCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return i == a.size() && b[i] == '\0';
}

// The prefix must be lowercase; a text shorter than the prefix fails at the size check before any
// read past its end.
bool startsWithNoCase(const std::string& text, const char* prefix) {
  size_t i = 0;
  for (; prefix[i] != '\0'; ++i)
    if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

// curl's texts are one line already; make sure of it.
std::string oneLine(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Leaves the status at its default; only `error` and `timedOut` describe the failure.
HttpResponse failed(std::string error, bool timedOut = false) {
  HttpResponse response;
  response.error = std::move(error);
  response.timedOut = timedOut;
  return response;
}

// One exchange on the network thread: the easy handle and what it points at.
struct Transfer {
  uint64_t id = 0;
  // Kept only to name the limit in the timeout message.
  int64_t timeoutMillis = 0;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;  // the request body; curl reads it in place
  std::string received;
  bool tooLarge = false;
  // curl writes its detailed failure text here; `responseOf` prefers it to the generic
  // `curl_easy_strerror` text.
  char errorBuffer[CURL_ERROR_SIZE] = {0};

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  // Every path that destroys a running Transfer first removes its easy handle from the multi
  // handle.
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }

  // When append fails the old list is left intact, so `headers` is only replaced on success and
  // nothing leaks.
  bool addHeader(const std::string& line) {
    curl_slist* next = curl_slist_append(headers, line.c_str());
    if (!next) return false;
    headers = next;
    return true;
  }
};

// Returning fewer bytes than offered makes curl abort; with 64 MiB minus 10 bytes already
// received, a 20-byte chunk sets `tooLarge` and stops the transfer.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (t.received.size() + length > kMaxBodyBytes) {
    t.tooLarge = true;
    return 0;  // curl ends the transfer with a write error
  }
  t.received.append(data, length);
  return length;
}

// CURLE_OK covers every HTTP status, 404 and 500 included, so those come back as a status with a
// body and no error.
HttpResponse responseOf(Transfer& t, CURLcode rc) {
  if (rc == CURLE_OK) {
    HttpResponse response;
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    response.body = std::move(t.received);
    return response;
  }
  const std::string detail = oneLine(t.errorBuffer[0] != '\0' ? t.errorBuffer : curl_easy_strerror(rc));
  switch (rc) {
    // A request with a 5000 ms limit yields "timed out after 5000 ms", and only this case sets
    // `timedOut`.
    case CURLE_OPERATION_TIMEDOUT: return failed("timed out after " + std::to_string(t.timeoutMillis) + " ms", true);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: return failed("connect failed: " + detail);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return failed("TLS failed: " + detail);
    case CURLE_TOO_MANY_REDIRECTS: return failed("too many redirects");
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return failed("invalid address");
    // `onBody`'s refusal also surfaces as a write error; `tooLarge` tells that case apart from
    // other write failures.
    case CURLE_WRITE_ERROR:
      if (t.tooLarge) return failed("response too large");
      [[fallthrough]];
    default: return failed("request failed: " + detail);
  }
}

}  // namespace

// What lives on the core's thread: the completions not yet run.
struct NativeHttpClient::Core {
  // Shared with the network thread only through a weak_ptr, so its map is touched solely on the
  // io_context's thread.
  explicit Core(asio::io_context& context) : io(context) {}
  using Work = asio::executor_work_guard<asio::io_context::executor_type>;
  // The work guard keeps `io.run()` from returning while a request is outstanding.
  struct Pending {
    Done done;
    Work work;
  };

  // The entry is erased before `done` runs, so the completion can call `send` again and its work
  // guard is released even if `done` throws.
  void finish(uint64_t id, HttpResponse response) {
    auto it = pending.find(id);
    if (it == pending.end()) return;
    Done done = std::move(it->second.done);
    pending.erase(it);
    done(std::move(response));
  }

  asio::io_context& io;
  std::map<uint64_t, Pending> pending;
  uint64_t nextId = 1;
};

// The network thread and its curl multi handle.
struct NativeHttpClient::Network {
  // If the multi handle or the thread cannot be created, `multi` stays null and `send` answers
  // every request with an error instead.
  Network(asio::io_context& context, std::weak_ptr<Core> coreSide) : io(context), core(std::move(coreSide)) {
    initCurlOnce();
    multi = curl_multi_init();
    if (!multi) return;
    try {
      thread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      curl_multi_cleanup(multi);
      multi = nullptr;
    }
  }

  // `stopping` is set under the mutex and the poll is woken, so the loop sees the flag on its next
  // pass and the join returns.
  ~Network() {
    if (!multi) return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    curl_multi_wakeup(multi);
    thread.join();
    curl_multi_cleanup(multi);
  }

  bool started() const { return multi != nullptr; }

  void submit(uint64_t id, HttpRequest request) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      incoming.emplace_back(id, std::move(request));
    }
    curl_multi_wakeup(multi);
  }

  // Hands a response to the core's thread; it is dropped there when the
  // client has gone meanwhile.
  void complete(uint64_t id, HttpResponse response) {
    // Responses cross threads only by being posted; the weak lock fails once the client's core
    // side is destroyed.
    asio::post(io, [weak = core, id, response = std::move(response)]() mutable {
      if (auto side = weak.lock()) side->finish(id, std::move(response));
    });
  }

  // Each pass swaps out the queued requests under the lock, then starts them and drives curl
  // without holding it. It waits up to `kIdleWaitMillis`, and `curl_multi_wakeup` cuts the wait
  // short.
  void run() {
    while (true) {
      std::deque<std::pair<uint64_t, HttpRequest>> batch;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) break;
        batch.swap(incoming);
      }
      for (auto& [id, request] : batch) start(id, std::move(request));
      int active = 0;
      curl_multi_perform(multi, &active);
      collect();
      curl_multi_poll(multi, nullptr, 0, kIdleWaitMillis, nullptr);
    }
    // Stopping: what is still under way is abandoned.
    for (auto& [easy, transfer] : running) curl_multi_remove_handle(multi, easy);
    // Destroying the transfers frees their easy handles; no completion is posted for them.
    running.clear();
  }

  // Validation failures are still reported through `complete`, so a completion never runs inside
  // `send`.
  void start(uint64_t id, HttpRequest request) {
    const bool post = request.method == "POST";
    if (!post && request.method != "GET") {
      // Only the first 16 bytes of an unknown method are echoed, cleaned to one line.
      std::string shown = request.method.substr(0, 16);
      return complete(id, failed("unsupported method: " + oneLine(shown)));
    }
    if (hasControlOrSpace(request.url) ||
        !(startsWithNoCase(request.url, "http://") || startsWithNoCase(request.url, "https://")))
      return complete(id, failed("invalid address"));

    auto t = std::make_unique<Transfer>();
    t->id = id;
    // curl reads a zero timeout as no limit at all, so zero or negative requests are raised to 1
    // ms.
    t->timeoutMillis = std::max<int64_t>(1, request.timeoutMillis);
    t->easy = curl_easy_init();
    if (!t->easy) return complete(id, failed("request failed: cannot create a transfer"));

    bool namesContentType = false;
    for (const auto& [name, value] : request.headers) {
      if (name.empty() || hasControlOrSpace(name) || name.find(':') != std::string::npos || hasControl(value))
        return complete(id, failed("invalid header"));
      if (equalsNoCase(name, "content-type")) namesContentType = true;
      // "Name;" is curl's form for a header with an empty value.
      if (!t->addHeader(value.empty() ? name + ";" : name + ": " + value))
        return complete(id, failed("request failed: out of memory"));
    }
    if (post && !namesContentType) t->addHeader("Content-Type: application/json");
    // No "Expect: 100-continue" round trip before larger bodies.
    t->addHeader("Expect:");

    CURL* c = t->easy;
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    // The redirect list repeats the restriction, so a redirect cannot lead to another scheme.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Without this, curl may use signals for its timeouts, which do not work on a thread of their
    // own.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Clamped because `long` may be narrower than `int64_t`.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<int64_t>(t->timeoutMillis, LONG_MAX)));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t->errorBuffer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, t->headers);
    // An empty string asks for every encoding curl supports and has it decode the body.
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    // Verification stays on (curl's default); these only say where the
    // trusted authorities are, as OpenSSL's own tools read them.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(c, CURLOPT_CAINFO, file);
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(c, CURLOPT_CAPATH, dir);
    if (post) {
      // `CURLOPT_POSTFIELDS` does not copy, so the body must live in the Transfer until the
      // transfer ends.
      t->body = std::move(request.body);
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, t->body.data());
    } else {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    // On failure `t` is destroyed on return, which frees the easy handle.
    if (curl_multi_add_handle(multi, c) != CURLM_OK)
      return complete(id, failed("request failed: cannot start the transfer"));
    // Keyed by easy handle because that is what `curl_multi_info_read` reports.
    running.emplace(c, std::move(t));
  }

  void collect() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode rc = message->data.result;
      auto it = running.find(easy);
      // A handle not in `running` is skipped rather than completed twice.
      if (it == running.end()) continue;
      curl_multi_remove_handle(multi, easy);
      complete(it->second->id, responseOf(*it->second, rc));
      running.erase(it);
    }
  }

  asio::io_context& io;
  std::weak_ptr<Core> core;
  CURLM* multi = nullptr;
  std::thread thread;
  std::mutex mutex;
  std::deque<std::pair<uint64_t, HttpRequest>> incoming;  // guarded by mutex
  bool stopping = false;                                  // guarded by mutex
  std::map<CURL*, std::unique_ptr<Transfer>> running;     // network thread only
};

NativeHttpClient::NativeHttpClient(asio::io_context& io)
    : core_(std::make_shared<Core>(io)), network_(std::make_unique<Network>(io, core_)) {}

NativeHttpClient::~NativeHttpClient() {
  // The completions go first, on this (the core's) thread; then the network
  // thread stops and abandons what is still under way.
  core_.reset();
  network_.reset();
}

// Ids start at 1 and grow by one per call; the pending entry exists before submission, so even an
// immediate failure finds its completion.
void NativeHttpClient::send(HttpRequest request, Done done) {
  const uint64_t id = core_->nextId++;
  core_->pending.emplace(id, Core::Pending{std::move(done), asio::make_work_guard(core_->io)});
  if (!network_->started()) {
    network_->complete(id, failed("request failed: the network thread could not start"));
    return;
  }
  network_->submit(id, std::move(request));
}

}  // namespace kivora::native
