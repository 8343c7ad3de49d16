// The client's I/O threads and how a request reaches one of them; how a
// request is put to curl and its response read is http_exchange.cpp's.
#include "support/http_client.hpp"
#include "support/http_exchange.hpp"
#include "support/os_error.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <locale.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace ostrel::http {
namespace {

constexpr long kMaxPooledConnections = 32;
constexpr int kIdlePollMs = 1000;

// The locale of the I/O threads. curl writes its error texts there from the
// C library's messages (strerror), which follow the thread's locale, and the
// window sets the desktop's for the whole process. Messages are "C", which
// also keeps gettext from reading LANGUAGE ("C.UTF-8" would not); character
// types are UTF-8, the encoding libidn2 then reads a non-ASCII host name in
// when curl converts it (the URLs here are UTF-8 text, whatever the desktop
// uses). Without a C.UTF-8 locale on the machine, all of it is "C".
locale_t io_locale() {
  static const locale_t locale = [] {
    locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (c == static_cast<locale_t>(0)) return c;
    if (locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", c)) return utf8;
    return c;  // a failed newlocale leaves its base as it was
  }();
  return locale;
}

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (ascii_iequal(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

// One I/O thread with its own multi handle and connection pool. A client has
// a few, so that transfers running at the same time (the parts of a batch)
// are encrypted and copied on more than one core.
struct Lane {
  CURLM* multi = nullptr;
  std::atomic<int> load{0};  // transfers submitted and not yet finished

  std::mutex mutex;
  std::vector<std::shared_ptr<Exchange>> incoming;
  bool stopping = false;
  std::thread io;

  Lane() = default;
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  ~Lane() {
    if (io.joinable()) {
      {
        std::lock_guard lock(mutex);
        stopping = true;
      }
      curl_multi_wakeup(multi);
      io.join();
    }
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  void submit(std::shared_ptr<Exchange> t) {
    load.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard lock(mutex);
      incoming.push_back(std::move(t));
    }
    curl_multi_wakeup(multi);
  }

  void finish(Exchange& t, Outcome outcome) {
    curl_multi_remove_handle(multi, t.easy.get());
    t.easy.reset();
    t.headers.reset();
    load.fetch_sub(1, std::memory_order_relaxed);
    t.done.set_value(std::move(outcome));
  }

  void run() noexcept {
    if (locale_t locale = io_locale()) ::uselocale(locale);
    std::vector<std::shared_ptr<Exchange>> active;
    for (;;) {
      try {
        std::vector<std::shared_ptr<Exchange>> fresh;
        bool stop = false;
        {
          std::lock_guard lock(mutex);
          fresh.swap(incoming);
          stop = stopping;
        }
        if (stop) {
          for (auto* list : {&active, &fresh})
            for (auto& t : *list) finish(*t, std::unexpected(TransferError{ErrorKind::aborted, "the HTTP client was closed"}));
          return;
        }
        for (auto& t : fresh) {
          if (curl_multi_add_handle(multi, t->easy.get()) != CURLM_OK) {
            finish(*t, std::unexpected(TransferError{ErrorKind::other, "cannot start the request"}));
            continue;
          }
          active.push_back(std::move(t));
        }
        const auto now = SteadyClock::now();
        std::erase_if(active, [this, now](const std::shared_ptr<Exchange>& t) {
          if (t->abort.load(std::memory_order_acquire)) {
            finish(*t, std::unexpected(TransferError{ErrorKind::aborted, "request aborted"}));
            return true;
          }
          auto stalled = stall_outcome(*t, now);
          if (!stalled) return false;
          finish(*t, std::move(*stalled));
          return true;
        });

        int running = 0;
        curl_multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
          if (msg->msg != CURLMSG_DONE) continue;
          Exchange* raw = nullptr;
          curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
          const CURLcode rc = msg->data.result;  // msg is invalid after removal
          auto it = std::find_if(active.begin(), active.end(), [raw](const auto& t) { return t.get() == raw; });
          if (it == active.end()) continue;
          auto t = std::move(*it);
          active.erase(it);
          finish(*t, outcome_of(rc, *t));
        }
        curl_multi_poll(multi, nullptr, 0, kIdlePollMs, nullptr);
      } catch (...) {
        // Out of memory or a broken promise: fail what is running rather than
        // leave its callers waiting, and keep serving.
        for (auto& t : active) {
          try {
            finish(*t, std::unexpected(TransferError{ErrorKind::other, "internal error of the HTTP client"}));
          } catch (...) {
          }
        }
        active.clear();
      }
    }
  }
};

struct Client::Impl {
  ExchangeSetup setup;
  std::vector<std::unique_ptr<Lane>> lanes;

  // The least busy lane; the first of equals, so that calls one after the
  // other keep using the same connections.
  Lane& pick() {
    Lane* best = lanes.front().get();
    for (auto& lane : lanes)
      if (lane->load.load(std::memory_order_relaxed) < best->load.load(std::memory_order_relaxed)) best = lane.get();
    return *best;
  }
};

Result<Client> Client::create(Options options) {
  auto setup = ExchangeSetup::create(options);
  if (!setup) return fail(setup.error());
  auto impl = std::make_shared<Impl>();
  impl->setup = std::move(*setup);

  const std::size_t lanes = std::max<std::size_t>(1, options.io_threads);
  for (std::size_t i = 0; i < lanes; ++i) {
    auto lane = std::make_unique<Lane>();
    lane->multi = curl_multi_init();
    if (lane->multi == nullptr) return fail("cannot create the connection pool");
    curl_multi_setopt(lane->multi, CURLMOPT_MAXCONNECTS, kMaxPooledConnections);
    try {
      lane->io = std::thread([raw = lane.get()] { raw->run(); });
    } catch (const std::system_error& e) {
      return fail(fmt::format("cannot start the HTTP I/O thread: {}", os_error_text(e.code())));
    }
    impl->lanes.push_back(std::move(lane));
  }
  return Client(std::move(impl));
}

Outcome Client::send(const Request& request, std::stop_token stop) const {
  auto reject = [](std::string text) { return std::unexpected(TransferError{ErrorKind::other, std::move(text)}); };
  if (!impl_) return reject("the HTTP client is not set up");
  if (!is_token(request.method)) return reject("invalid request method");
  if (stop.stop_requested()) return std::unexpected(TransferError{ErrorKind::aborted, "request aborted"});

  auto prepared = impl_->setup.prepare(request);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto t = std::move(*prepared);

  auto result = t->done.get_future();
  t->last_moved = SteadyClock::now();
  Lane* lane = &impl_->pick();
  lane->submit(t);
  {
    std::stop_callback on_stop(stop, [lane, &t] {
      t->abort.store(true, std::memory_order_release);
      curl_multi_wakeup(lane->multi);
    });
    result.wait();
  }
  return result.get();
}

}  // namespace ostrel::http
