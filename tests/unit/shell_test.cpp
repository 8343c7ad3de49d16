// The shell's decisions that need no display: tray clicks, the asset and HTTP
// scopes, the page's HTTP requests, the bridge's messages and FIFO, held deep
// links, what the window does when the page's process ends, versions and the
// instance lock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "shell/bridge_protocol.hpp"
#include "shell/instance_lock.hpp"
#include "shell/page_http.hpp"
#include "shell/page_recovery.hpp"
#include "shell/scope.hpp"
#include "shell/tray.hpp"
#include "shell/update/version.hpp"
#include "shell/wiring.hpp"
#include "support/digest.hpp"
#include "unit/https_test_server.hpp"

namespace fs = std::filesystem;
using namespace ostrel;
using namespace ostrel::shell;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "shell_test.XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

void write(const fs::path& p, std::string_view bytes = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << bytes;
}

}  // namespace

TEST(Tray, OnlyALeftClickOnReleaseFocusesTheWindow) {
  using K = TrayEvent::Kind;
  struct Case {
    TrayEvent event;
    bool focus;
  } cases[] = {
      {{K::click, MouseButton::left, ButtonState::up}, true},
      {{K::click, MouseButton::left, ButtonState::down}, false},
      {{K::click, MouseButton::right, ButtonState::up}, false},
      {{K::click, MouseButton::middle, ButtonState::up}, false},
      {{K::double_click, MouseButton::left, ButtonState::up}, false},
      {{K::enter, MouseButton::left, ButtonState::up}, false},
      {{K::move, MouseButton::left, ButtonState::up}, false},
      {{K::leave, MouseButton::left, ButtonState::up}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(handle_tray_click(c.event), c.focus);
}

TEST(Tray, MenuItemsByIdAndOthersIgnored) {
  EXPECT_EQ(handle_tray_menu("show"), TrayAction::focus_main_window);
  EXPECT_EQ(handle_tray_menu("quit"), TrayAction::quit);
  EXPECT_EQ(handle_tray_menu("Quit"), TrayAction::none);
  EXPECT_EQ(handle_tray_menu(""), TrayAction::none);
}

TEST(AssetScope, OnlyRegularFilesWhoseRealPathIsBelowTheAppDataFolder) {
  TempDir tmp;
  fs::path app = tmp.path / "app";
  write(app / "thumbnails" / "a b_thumb.jpg");
  write(tmp.path / "app-other" / "x.jpg");  // shares the folder's name as a prefix
  write(tmp.path / "outside.jpg");
  fs::create_symlink(tmp.path / "outside.jpg", app / "thumbnails" / "escape.jpg");
  fs::create_symlink(app / "thumbnails" / "a b_thumb.jpg", app / "inner-link.jpg");
  fs::create_directories(app / "dir.jpg");

  auto encoded = [](const fs::path& p) {
    std::string out;
    for (char c : p.string()) out += c == ' ' ? std::string("%20") : std::string(1, c);
    return out;
  };
  EXPECT_EQ(asset_file(app, encoded(app / "thumbnails" / "a b_thumb.jpg")),
            fs::canonical(app / "thumbnails" / "a b_thumb.jpg"));
  EXPECT_EQ(asset_file(app, encoded(app / "inner-link.jpg")), fs::canonical(app / "thumbnails" / "a b_thumb.jpg"));
  for (const fs::path& refused : {tmp.path / "outside.jpg", app / "thumbnails" / "escape.jpg",
                                  tmp.path / "app-other" / "x.jpg", app / "dir.jpg", app / "missing.jpg", app,
                                  app / "thumbnails" / ".." / ".." / "outside.jpg"})
    EXPECT_FALSE(asset_file(app, encoded(refused))) << refused;
  EXPECT_FALSE(asset_file(app, "thumbnails/a%20b_thumb.jpg"));  // relative
  EXPECT_FALSE(asset_file(app, (app / "thumbnails" / "a").string() + "%00b_thumb.jpg"));
  EXPECT_EQ(asset_content_type("x/Y.JPG"), "image/jpeg");
}

TEST(HttpScope, OnlyHttpsUnderAnApiBaseWithItsExactHostAndPort) {
  const std::string_view bases[] = {"https://api.example.com", "https://qa.example.com:8443"};
  struct Case {
    const char* url;
    const char* sent;  // nullptr: refused
  } cases[] = {
      {"https://api.example.com/v2/contractor/assignments", "https://api.example.com/v2/contractor/assignments"},
      {"https://API.example.com:443/v2/x?a=1#frag", "https://api.example.com/v2/x?a=1"},
      {"https://qa.example.com:8443/v2/x", "https://qa.example.com:8443/v2/x"},
      {"https://api.example.com/a/../v2", "https://api.example.com/v2"},
      {"https://api.example.com", "https://api.example.com/"},
      {"http://api.example.com/v2/x", nullptr},
      {"https://qa.example.com/v2/x", nullptr},
      {"https://api.example.com:8443/v2/x", nullptr},
      {"https://api.example.com.evil.test/v2/x", nullptr},
      {"https://user:pw@api.example.com/v2/x", nullptr},
      {"https://evil.test/https://api.example.com/", nullptr},
      // Spellings that a looser check would take for the API host.
      {"https://api.example.com\\@evil.test/", "https://api.example.com/@evil.test/"},
      {"https://evil.test\\@api.example.com/", nullptr},
      {"https://evil.test#@api.example.com/", nullptr},
      {"https://api.example.com:443@evil.test/", nullptr},
      {"https://api.example.com./v2/x", nullptr},
      {"https://api.example.com%2e/v2/x", nullptr},
      {"https://%61pi.example.com/v2/x", "https://api.example.com/v2/x"},
      {"https://api.example.com/v2/%2e%2e/%2E%2e/x", "https://api.example.com/x"},
      {"https://api.example.com/v2/x\r\nHost: evil.test", "https://api.example.com/v2/xHost:%20evil.test"},
      {"https://[::1]/v2/x", nullptr},
      {"file:///etc/passwd", nullptr},
      {"not a url", nullptr},
  };
  for (const auto& c : cases) {
    auto r = http_scope_url(c.url, bases);
    if (c.sent) {
      ASSERT_TRUE(r) << c.url << ": " << r.error();
      EXPECT_EQ(*r, c.sent);
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error(), std::string("url not allowed on the configured scope: ") + c.url);
    }
  }
  const std::string_view under_path[] = {"https://api.example.com/v2"};
  EXPECT_TRUE(http_scope_url("https://api.example.com/v2/x", under_path));
  EXPECT_FALSE(http_scope_url("https://api.example.com/v2x", under_path));
  EXPECT_FALSE(http_scope_url("https://api.example.com/v1/x", under_path));
}

TEST(HttpScope, HeadersWithLineBreaksOrBadNamesAreRefused) {
  EXPECT_TRUE(check_header("Authorization", "Bearer abc"));
  EXPECT_TRUE(check_header("X-Custom_1", ""));
  EXPECT_FALSE(check_header("X-Test", "a\r\nInjected: 1"));
  EXPECT_FALSE(check_header("X-Test", "a\nb"));
  EXPECT_FALSE(check_header("X-Test", std::string("a\0b", 3)));
  EXPECT_FALSE(check_header("Bad Name", "v"));
  EXPECT_FALSE(check_header("Bad:Name", "v"));
  EXPECT_FALSE(check_header("X\r\nInjected", "v"));
  EXPECT_FALSE(check_header("", "v"));
  // The host comes from the checked URL alone: a Host header would send the
  // request to another site served at the same address.
  for (const char* name : {"Host", "host", "HOST"}) EXPECT_FALSE(check_header(name, "evil.example")) << name;
}

TEST(Bridge, CallsAreReadAndAnswersWritten) {
  auto call = read_call(R"({"id":7,"gen":4051,"cmd":"load_draft","args":{"assignmentId":"a1"}})");
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->id, 7);
  EXPECT_EQ(call->generation, 4051);
  EXPECT_EQ(call->cmd, "load_draft");
  ASSERT_NE(call->args.find("assignmentId"), nullptr);
  auto bare = read_call(R"({"id":8,"cmd":"get_send_state"})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->args.is_object());
  EXPECT_TRUE(bare->generation.is_null());
  for (const char* bad : {"", "[]", R"({"cmd":"x"})", R"({"id":"1","cmd":"x"})", R"({"id":1})", "{\"id\":1,",
                          R"({"id":1,"gen":"2","cmd":"x"})"})
    EXPECT_FALSE(read_call(bad)) << bad;

  // A reply goes back with the generation of the document that called.
  EXPECT_EQ(reply_message(7, 4051, json::Json{{"b", 1}, {"a", nullptr}}),
            R"({"kind":"reply","id":7,"gen":4051,"ok":{"b":1,"a":null}})");
  EXPECT_EQ(reply_message(7, 4051, fail("Command x not found")),
            R"({"kind":"reply","id":7,"gen":4051,"err":"Command x not found"})");
  // So does each message on a channel the call opened (a download's progress).
  EXPECT_EQ(channel_message(12, 4051, json::Json{{"event", "Progress"}}),
            R"({"kind":"channel","channel":12,"gen":4051,"payload":{"event":"Progress"}})");
  // A payload stays data: quotes and script text are escaped JSON, never code.
  EXPECT_EQ(event_message("deep-link-pair", json::Json{{"code", "\");alert(1);//</script>"}}),
            R"({"kind":"event","event":"deep-link-pair","payload":{"code":"\");alert(1);//</script>"}})");
}

TEST(Bridge, ShellOperationsOutsideTheGrantAreRefused) {
  EXPECT_EQ(shell_op("shell.process.restart"), ShellOp::process_restart);
  EXPECT_EQ(shell_op("shell.http.fetch"), ShellOp::http_fetch);
  for (const char* refused : {"shell.process.exit", "shell.fs.read_file", "shell.shell.open", "shell.", "shell.http"})
    EXPECT_FALSE(shell_op(refused)) << refused;
  EXPECT_EQ(not_allowed_text("shell.process.exit"), "shell.process.exit not allowed");
}

TEST(Bridge, MessagesFromManyThreadsArriveInPushOrderPerThread) {
  std::atomic<int> wakes{0};
  MainQueue queue([&] { ++wakes; });
  constexpr int threads = 4, per_thread = 500;
  std::vector<std::thread> pushers;
  for (int t = 0; t < threads; ++t)
    pushers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) queue.push(std::to_string(t) + ":" + std::to_string(i));
    });
  std::vector<int> next(threads, 0);
  int seen = 0;
  auto deliver = [&](const std::string& m) {
    int t = std::stoi(m.substr(0, m.find(':')));
    int i = std::stoi(m.substr(m.find(':') + 1));
    EXPECT_EQ(i, next[t]) << m;
    next[t] = i + 1;
    ++seen;
  };
  while (seen < threads * per_thread) queue.drain(deliver);
  for (auto& p : pushers) p.join();
  queue.drain(deliver);
  EXPECT_EQ(seen, threads * per_thread);
  EXPECT_GE(wakes.load(), 1);
  // Once drained, the next push wakes the main thread again.
  int before = wakes.load();
  queue.push("again");
  EXPECT_EQ(wakes.load(), before + 1);
  queue.push("and again");
  EXPECT_EQ(wakes.load(), before + 1);  // already scheduled
}

TEST(Bridge, DeepLinksAreHeldUntilThePageListensThenDeliveredInOrder) {
  DeepLinkInbox inbox;
  EXPECT_TRUE(inbox.arrived({"AAAA1111"}, false).empty());
  EXPECT_TRUE(inbox.arrived({"BBBB2222", "CCCC3333"}, false).empty());
  EXPECT_EQ(inbox.take_held(), (std::vector<std::string>{"AAAA1111", "BBBB2222", "CCCC3333"}));
  EXPECT_TRUE(inbox.take_held().empty());
  EXPECT_EQ(inbox.arrived({"DDDD4444"}, true), std::vector<std::string>{"DDDD4444"});

  PageListeners listeners;
  auto a = listeners.listen("deep-link-pair");
  auto b = listeners.listen("deep-link-pair");
  listeners.unlisten("deep-link-pair", a);
  EXPECT_TRUE(listeners.has("deep-link-pair"));
  listeners.unlisten("deep-link-pair", b);
  EXPECT_FALSE(listeners.has("deep-link-pair"));
  listeners.listen("x");
  listeners.reset();
  EXPECT_FALSE(listeners.has("x"));
}

TEST(PageRecovery, AnEndJustAfterTheLastLoadGetsTheMessageInstead) {
  using namespace std::chrono_literals;
  const PageRecovery::Clock::time_point t0{};
  // Each step: an end of the page's process, or the user's "Reload", at a time
  // from t0, and whether an end loads the page again.
  struct Step {
    bool reload_pressed;
    std::chrono::milliseconds at;
    bool loads_again;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"the first end, however soon after the start", {{false, 1ms, true}}},
      {"ends far apart are each loaded again", {{false, 0ms, true}, {false, 10s, true}, {false, 25s, true}}},
      {"an end within 10 s of the last load", {{false, 0ms, true}, {false, 9999ms, false}}},
      {"a further end while the message shows", {{false, 0ms, true}, {false, 1s, false}, {false, 2s, false}}},
      {"Reload counts as a load", {{false, 0ms, true}, {false, 1s, false}, {true, 60s, true},
                                   {false, 65s, false}, {true, 100s, true}, {false, 111s, true}}},
  };
  for (const auto& c : cases) {
    PageRecovery recovery;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      if (step.reload_pressed) {
        recovery.reloaded(t0 + step.at);
      } else {
        EXPECT_EQ(recovery.ended(t0 + step.at), step.loads_again) << c.what << ", step " << i;
      }
    }
  }
  EXPECT_EQ(page_end_log(PageEnd::crashed, true), "the page's web process ended (it crashed); loading the page again");
  EXPECT_NE(page_stopped_text(PageEnd::memory_limit).find("(it went over its memory limit)"), std::string::npos);
}

TEST(Version, ParsesAndOrdersSemanticVersions) {
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "v1.2.3"})
    EXPECT_FALSE(parse_version(bad)) << bad;
  auto v = [](const char* t) { return *parse_version(t); };
  const char* ascending[] = {"0.3.0", "0.3.1-alpha", "0.3.1-alpha.1", "0.3.1-alpha.beta", "0.3.1-beta.2",
                             "0.3.1-beta.11", "0.3.1-rc.1", "0.3.1", "0.3.2", "0.10.0", "1.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i)
    EXPECT_EQ(compare(v(ascending[i]), v(ascending[i + 1])), std::strong_ordering::less)
        << ascending[i] << " < " << ascending[i + 1];
  EXPECT_EQ(compare(v("0.3.1+build.5"), v("0.3.1")), std::strong_ordering::equal);
}

TEST(InstanceLock, ASecondHolderIsTurnedAwayUntilTheFirstLetsGo) {
  TempDir tmp;
  fs::path file = tmp.path / "data" / "instance.lock";
  auto first = InstanceLock::acquire(file);
  ASSERT_TRUE(first && *first);
  auto second = InstanceLock::acquire(file);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  first->reset();
  auto third = InstanceLock::acquire(file);
  ASSERT_TRUE(third);
  EXPECT_TRUE(*third);
}

// The folder that cannot be made is named with the cause of its creation, not
// with the open's "No such file or directory" that follows from it.
TEST(InstanceLock, AFolderThatCannotBeMadeIsReportedWithItsOwnCause) {
  TempDir tmp;
  fs::create_directory_symlink(tmp.path / "gone", tmp.path / ".local");
  const fs::path folder = tmp.path / ".local" / "share" / "app";
  auto lock = InstanceLock::acquire(folder / "instance.lock");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), "create " + folder.string() + ": File exists");
}

namespace {

std::string hex_of(std::string_view bytes) {
  return digest::hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

json::Value fetch_args(const std::string& url) {
  auto v = json::parse(json::dump_compact(json::Json{{"method", "GET"}, {"url", url}, {"headers", json::Json::array()}}));
  return *v;
}

}  // namespace

// The page's requests against a loopback HTTPS server standing in for the service.
TEST(PageHttp, AnswersCarryTheStatusTextAndAnyHeaderAndAStallRejectsWithinTheLimit) {
  ostrel::testing::HttpsTestServer server;
  ASSERT_TRUE(server.start());
  auto client = http::Client::create({.extra_ca_file = server.ca_file()});
  ASSERT_TRUE(client) << client.error();
  const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
  const std::string_view bases[] = {base};

  const std::string latin1 = "caf\xe9";   // not UTF-8: read as Latin-1
  const std::string utf8 = "10 \xe2\x82\xac";  // "10 €"
  for (const auto& [header, shown] : {std::pair{latin1, std::string("caf\xc3\xa9")}, std::pair{utf8, utf8}}) {
    SCOPED_TRACE(shown);
    auto answer = page_fetch(*client, fetch_args(base + "/raw-head?line=" + hex_of("HTTP/1.1 502 Bad Gateway") +
                                                 "&header=" + hex_of(header)),
                             bases);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["status"], 502);
    EXPECT_EQ((*answer)["statusText"], "Bad Gateway");
    EXPECT_EQ((*answer)["body"], "ok");
    bool seen = false;
    for (const auto& h : (*answer)["headers"])
      if (h[0] == "X-Raw") seen = h[1] == shown;
    EXPECT_TRUE(seen) << (*answer)["headers"].dump();
    EXPECT_NO_THROW(json::dump_compact(*answer));
  }
  auto bare = page_fetch(*client, fetch_args(base + "/raw-head?line=" + hex_of("HTTP/1.1 204")), bases);
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ((*bare)["statusText"], "");

  // Headers, then nothing: rejected once nothing has arrived for the limit.
  for (const char* path : {"/stall-body?ms=20000", "/stall-headers?ms=20000"}) {
    SCOPED_TRACE(path);
    const auto start = std::chrono::steady_clock::now();
    auto stalled = page_fetch(*client, fetch_args(base + path), bases, std::chrono::milliseconds(1000));
    // Well before the server would go on, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10000));
    ASSERT_FALSE(stalled);
    EXPECT_NE(stalled.error().find("nothing received for 1 s"), std::string::npos) << stalled.error();
  }

  // Outside the scope nothing is sent.
  auto refused = page_fetch(*client, fetch_args("https://example.com/x"), bases);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "url not allowed on the configured scope: https://example.com/x");
  server.stop();
}

// A start-up step that throws becomes an error with its cause, which start-up
// turns into its fatal message (status 101) instead of an abort.
TEST(StartStep, AnExceptionBecomesTheErrorOfThatStep) {
  EXPECT_TRUE(start_step("the engine", [] {}));
  auto thrown = start_step("the engine", [] { throw std::system_error(EAGAIN, std::generic_category(), "thread"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().rfind("starting the engine failed: thread", 0), 0u) << thrown.error();
  auto odd = start_step("the transcode queue", [] { throw 42; });
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "starting the transcode queue failed: unknown error");
}
