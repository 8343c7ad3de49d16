// The credential store against a real Secret Service. Run through
// tests/tools/with_keyring.sh, which gives this program a private D-Bus
// session with its own unlocked gnome-keyring; it refuses to run otherwise, so
// it never writes into a real user's keyring.
#include <spawn.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/service/auth.hpp"
#include "core/service/token.hpp"
#include "platform/credential_store.hpp"

extern char** environ;

namespace ostrel::platform {
namespace {

class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_FAIL returns from SetUp with a fatal failure, so gtest skips the test body and nothing
    // is written to whatever keyring the session bus leads to.
    if (!std::getenv("OSTREL_PRIVATE_KEYRING"))
      GTEST_FAIL() << "run this program through tests/tools/with_keyring.sh";
  }
  // Member initializers run before SetUp, so each test gets a fresh handle on the default service
  // name.
  std::shared_ptr<CredentialStore> store = secret_service_store();
};

TEST_F(SecretStoreTest, CreateReadReplaceDelete) {
  // get answers a Result holding an optional, so value() here is the optional itself: nullopt
  // means no item, and an error would fail the call instead.
  EXPECT_EQ(store->get("crud").value(), std::nullopt) << "a missing item is none, not an error";
  EXPECT_TRUE(store->remove("crud")) << "deleting a missing item succeeds";

  // Mixes non-ASCII text, a quote, a backslash and 2000 trailing characters, so a round trip
  // checks escaping and length together.
  const std::string value = "tök€n 🎥 \"quoted\" \\ and a long tail " + std::string(2000, 'x');
  ASSERT_TRUE(store->set("crud", value));
  EXPECT_EQ(store->get("crud").value(), value);

  ASSERT_TRUE(store->set("crud", "second"));
  EXPECT_EQ(store->get("crud").value(), "second") << "set replaces the value";

  ASSERT_TRUE(store->set("crud", ""));
  EXPECT_EQ(store->get("crud").value(), "") << "an empty value is still an item";

  ASSERT_TRUE(store->remove("crud"));
  EXPECT_EQ(store->get("crud").value(), std::nullopt);
  EXPECT_TRUE(store->remove("crud"));
}

TEST_F(SecretStoreTest, ItemsAreFoundByServiceAndAccount) {
  // Items are keyed by service name and account together, so the same account under another
  // service is a separate item.
  auto other_service = secret_service_store("com.corvane.other");
  ASSERT_TRUE(store->set("shared", "ours"));
  ASSERT_TRUE(store->set("neighbour", "n"));
  ASSERT_TRUE(other_service->set("shared", "theirs"));
  EXPECT_EQ(store->get("shared").value(), "ours");
  EXPECT_EQ(other_service->get("shared").value(), "theirs");
  EXPECT_EQ(other_service->get("neighbour").value(), std::nullopt);

  // A second handle on the same service finds the items again.
  EXPECT_EQ(secret_service_store()->get("shared").value(), "ours");
  ASSERT_TRUE(store->remove("shared"));
  EXPECT_EQ(other_service->get("shared").value(), "theirs");
  EXPECT_EQ(store->get("neighbour").value(), "n");
}

TEST_F(SecretStoreTest, ValueThatIsNotUtf8IsAnError) {
  // The test expects these bytes to come back as an error from get, not as a value; set itself
  // accepts them.
  ASSERT_TRUE(store->set("binary", "\xff\xfe\x00\x01"));
  auto r = store->get("binary");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Data is not UTF-8 encoded");
  EXPECT_TRUE(store->remove("binary"));
}

TEST_F(SecretStoreTest, TokenStoreOverTheSecretService) {
  // The token endpoint always fails with "offline", so any refresh that reaches the network must
  // surface as a network error.
  TokenStore tokens([](const contract::TokenRequest&) -> Result<token::TokenReply> { return fail("offline"); },
                    store);
  EXPECT_FALSE(tokens.is_paired());
  ASSERT_TRUE(tokens.store_pair("sid", "at", "rt", R"({"id":"c"})"));
  EXPECT_TRUE(tokens.is_paired());
  EXPECT_EQ(token::kc_get(*store, KeychainAccount::UserData).value(), R"({"id":"c"})");
  // A stale token that differs from the stored one returns the stored access token without calling
  // the endpoint.
  EXPECT_EQ(tokens.refresh("other").value(), "at");
  // Only when the stale token matches the stored one is the endpoint asked, and its failure is
  // wrapped in the refresh error text.
  EXPECT_EQ(tokens.refresh("at").error(), "token refresh network error: offline");
  ASSERT_TRUE(tokens.clear());
  EXPECT_FALSE(tokens.is_paired());
  for (auto account : {KeychainAccount::SessionId, KeychainAccount::AccessToken, KeychainAccount::RefreshToken,
                       KeychainAccount::UserData})
    EXPECT_EQ(token::kc_get(*store, account).value(), std::nullopt);
}

// The child half of the unreachable-store tests: when started with
// OSTREL_SECRET_PROBE_OUT, this program tries each operation once, writes the
// outcomes to that file and exits before any test runs.
const bool probe_child = [] {
  // Runs as a static initializer, before main, so in the child no test ever starts.
  const char* out = std::getenv("OSTREL_SECRET_PROBE_OUT");
  if (!out) return false;
  auto probe = secret_service_store();
  std::ofstream file(out);
  auto got = probe->get("access_token");
  file << (got ? "get succeeded" : got.error()) << "\n";
  auto set = probe->set("access_token", "secret-value");
  file << (set ? "set succeeded" : set.error()) << "\n";
  auto removed = probe->remove("access_token");
  file << (removed ? "remove succeeded" : removed.error()) << "\n";
  // Closed explicitly because _exit skips destructors and would leave the stream unflushed.
  file.close();
  // _exit also skips static teardown and gtest entirely; the exit code 0 is what probe_with_bus
  // checks for.
  _exit(0);
}();

// Runs this program as the probe child with `bus` as its session bus;
// answers the three lines it wrote.
std::vector<std::string> probe_with_bus(const std::filesystem::path& dir, const std::string& bus) {
  // The output file sits in the caller's scratch directory, so ScratchDir removes it afterwards.
  auto out = (dir / "out.txt").string();
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // The inherited bus address is dropped so that the child's only session bus is the one passed
    // in.
    if (kv.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0) continue;
    env_text.push_back(kv);
  }
  env_text.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
  env_text.push_back("OSTREL_SECRET_PROBE_OUT=" + out);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  // Re-runs this same test binary; the probe variable turns it into the child.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  char* argv[] = {self.data(), nullptr};

  std::vector<std::string> lines;
  pid_t pid;
  // Any failure to spawn, wait or exit cleanly returns an empty vector, which expect_unreachable's
  // size check then reports.
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return lines;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return lines;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void expect_unreachable(const std::vector<std::string>& lines) {
  // One line each for get, set and remove, in that order.
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.rfind("Couldn't access platform secure storage: ", 0), 0u) << line;
    // The value passed to set must never leak into an error text.
    EXPECT_EQ(line.find("secret-value"), std::string::npos);
  }
}

class ScratchDir {
 public:
  // The name uses the process id, so parallel runs of this binary get separate directories.
  ScratchDir() : path_(std::filesystem::temp_directory_path() / ("ostrel-probe-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(path_);
  }
  // remove_all also deletes any socket, config or output file created inside.
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST_F(SecretStoreTest, DeadBusAddress) {
  ScratchDir dir;
  // The address names a socket file that was never created, so connecting to the bus fails
  // outright.
  expect_unreachable(probe_with_bus(dir.path(), "unix:path=" + (dir.path() / "no-bus-here").string()));
}

// A working bus on which no process owns the Secret Service name.
TEST_F(SecretStoreTest, BusWithoutSecretService) {
  ScratchDir dir;
  auto socket = dir.path() / "bus";
  auto config = dir.path() / "bus.conf";
  // The config lists no service directories, so the daemon cannot activate a Secret Service on
  // demand.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:path="
                        << socket.string()
                        << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  std::string program = "dbus-daemon", config_arg = "--config-file=" + config.string(), nofork = "--nofork";
  char* argv[] = {program.data(), config_arg.data(), nofork.data(), nullptr};
  pid_t daemon;
  ASSERT_EQ(posix_spawnp(&daemon, "dbus-daemon", nullptr, nullptr, argv, environ), 0);
  // Polls every 10 ms for up to 500 rounds, about 5 s, until the daemon has created its socket.
  for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) usleep(10'000);
  // EXPECT, not ASSERT, so the test goes on and still kills the daemon if the socket never
  // appeared.
  EXPECT_TRUE(std::filesystem::exists(socket));
  auto lines = probe_with_bus(dir.path(), "unix:path=" + socket.string());
  // The daemon is stopped and reaped before the checks, so a failed check cannot leave it running.
  kill(daemon, SIGTERM);
  waitpid(daemon, nullptr, 0);
  expect_unreachable(lines);
}

// The process that owns the Secret Service's name on this session bus.
pid_t secret_service_pid() {
  // Both error arguments are nullptr, so any failure just yields 0.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return 0;
  // Asks the bus daemon for the process id behind the connection that owns the Secret Service
  // name; the call fails if no one owns it.
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
  g_object_unref(bus);
  if (!r) return 0;
  guint32 pid = 0;
  g_variant_get(r, "(u)", &pid);
  g_variant_unref(r);
  return static_cast<pid_t>(pid);
}

// A daemon that is stopped (or hung) answers nothing: every call gives up
// within the store's limit and says so, instead of waiting on the bus's own
// timeouts, call after call. The daemon goes on afterwards.
TEST_F(SecretStoreTest, StoppedServiceIsUnreachableWithinTheLimit) {
  // Stored before the daemon is frozen, so the end of the test can check that it survived.
  ASSERT_TRUE(store->set("stopped", "kept"));
  pid_t daemon = secret_service_pid();
  ASSERT_GT(daemon, 0);
  // SIGSTOP freezes the daemon: it stays on the bus but answers nothing.
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  struct Continue {
    pid_t pid;
    // Runs on every exit from the test, including a failed ASSERT, so the daemon is never left
    // frozen for later tests.
    ~Continue() { kill(pid, SIGCONT); }
  } resume{daemon};
  ScratchDir dir;
  // The child uses this process's own bus address, so it reaches the frozen daemon.
  auto lines = probe_with_bus(dir.path(), std::getenv("DBUS_SESSION_BUS_ADDRESS"));
  ASSERT_EQ(lines.size(), 3u);
  const std::string no_answer = "Couldn't access platform secure storage: no answer from the Secret Service within 5 s";
  EXPECT_EQ(lines[0], no_answer);
  EXPECT_EQ(lines[1], no_answer);
  EXPECT_EQ(lines[2], no_answer);
  // Resumed before the read-back; the destructor's second SIGCONT does nothing to a running
  // process.
  kill(daemon, SIGCONT);
  EXPECT_EQ(store->get("stopped").value(), "kept");
  EXPECT_TRUE(store->remove("stopped"));
}

// Calls of the Secret Service's own D-Bus interface, on one connection (a
// transfer session lives as long as the connection that opened it).
class SecretServiceBus {
 public:
  // On failure bus_ stays null and error_ holds the reason.
  SecretServiceBus() { bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error_); }
  ~SecretServiceBus() {
    if (bus_) g_object_unref(bus_);
    if (error_) g_error_free(error_);
  }

  // The first failure's message, empty while every call succeeded.
  std::string error() const { return error_ ? error_->message : (bus_ ? "" : "no bus"); }

  // Locks the default collection, as the desktop does when the screen locks;
  // gnome-keyring asks nothing for that.
  void lock_default() {
    // Without a default collection nothing is locked, and default_locked then reports false.
    auto path = default_collection();
    if (path.empty()) return;
    const char* objects[] = {path.c_str(), nullptr};
    // The reply, the locked paths and a prompt path, is not needed and is freed at once.
    unref(call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
               g_variant_new("(^ao)", objects), "(aoo)"));
  }

  // Unlocks it with its password, through gnome-keyring's own interface (its
  // Unlock would need a prompt).
  void unlock_default(std::string_view password) {
    auto path = default_collection();
    if (path.empty()) return;
    // A "plain" transfer session needs an empty input and returns an output variant and the
    // session's object path.
    GVariant* opened = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                            g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
    if (!opened) return;
    const char* session = nullptr;
    GVariant* output = nullptr;
    // "&o" borrows the session path from opened, so opened must stay alive until the call below
    // has been built.
    g_variant_get(opened, "(v&o)", &output, &session);
    // A Secret is (session, parameters, value, content type); plain transfer takes empty
    // parameters.
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
    // g_variant_new consumes the floating secret, so it is not freed here.
    unref(call("/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
               "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", path.c_str(), secret), "()"));
    g_variant_unref(output);
    // Freed last, because session pointed into it.
    g_variant_unref(opened);
  }

  bool default_locked() {
    auto path = default_collection();
    // False also stands for any failure, so callers check error() first, as the test does before
    // asserting on this.
    if (path.empty()) return false;
    GVariant* r = call(path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)");
    if (!r) return false;
    GVariant* value = nullptr;
    g_variant_get(r, "(v)", &value);
    bool locked = g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(r);
    return locked;
  }

 private:
  std::string default_collection() {
    // Resolves the "default" alias to the collection's object path; an empty string means the
    // lookup failed.
    GVariant* r = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                       g_variant_new("(s)", "default"), "(o)");
    if (!r) return {};
    const char* path = nullptr;
    g_variant_get(r, "(&o)", &path);
    std::string out = path;
    g_variant_unref(r);
    return out;
  }

  GVariant* call(const char* path, const char* interface, const char* method, GVariant* args, const char* type) {
    // Once an error is set every later call is skipped, so error_ is never overwritten and keeps
    // the first failure.
    if (!bus_ || error_) {
      // args is a floating reference that no call will consume here, so it is sunk and dropped to
      // avoid leaking it.
      if (args) g_variant_unref(g_variant_ref_sink(args));
      return nullptr;
    }
    // Waits up to 10 s; the reply must match `type`, or the call fails and sets error_.
    return g_dbus_connection_call_sync(bus_, "org.freedesktop.secrets", path, interface, method, args,
                                       G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error_);
  }

  // Accepts the null returned by a failed or skipped call.
  static void unref(GVariant* v) {
    if (v) g_variant_unref(v);
  }

  GDBusConnection* bus_ = nullptr;
  GError* error_ = nullptr;
};

TEST_F(SecretStoreTest, LockedCollectionIsNeverAnEmptyStore) {
  // Any token request would mean a locked store was taken for a missing token, so the test fails
  // if one is made.
  TokenStore tokens([](const contract::TokenRequest&) -> Result<token::TokenReply> {
    ADD_FAILURE() << "no token request while the store cannot be read";
    return fail("offline");
  }, store);
  // Writes the four items while the collection is still unlocked.
  ASSERT_TRUE(tokens.store_pair("sid", "at", "rt", R"({"id":"c"})"));
  SecretServiceBus bus;
  bus.lock_default();
  ASSERT_EQ(bus.error(), "");
  ASSERT_TRUE(bus.default_locked());

  // No prompt can be shown here (no display): the collection stays locked.
  auto locked = [](const std::string& text) {
    return text == "Couldn't access platform secure storage: the keyring is locked";
  };
  auto got = store->get("refresh_token");
  // The streamed text is evaluated only when got succeeded, so dereferencing it there is valid.
  ASSERT_FALSE(got) << "a locked item read as " << (got->has_value() ? "a value" : "no item");
  EXPECT_TRUE(locked(got.error())) << got.error();

  // Restoring must report the lock, not a missing pairing.
  auto restored = auth::session_restore(tokens);
  ASSERT_FALSE(restored) << "paired: " << restored->paired;
  EXPECT_TRUE(locked(restored.error())) << restored.error();

  // Passing the stored access token would normally trigger a refresh; here it must stop at the
  // lock without reaching the endpoint.
  auto refreshed = auth::refresh_tokens(tokens, std::string("at"), nullptr);
  ASSERT_FALSE(refreshed) << *refreshed;
  EXPECT_TRUE(locked(refreshed.error())) << refreshed.error();

  // Logout cannot remove the items, so it must fail instead of reporting success.
  auto out = auth::logout(tokens);
  ASSERT_FALSE(out) << "logout answered success while the items stay";
  EXPECT_TRUE(locked(out.error())) << out.error();

  // The prefix is checked rather than the whole text, and the value must not appear in it.
  auto written = store->set("access_token", "secret-value");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().rfind("Couldn't access platform secure storage: ", 0), 0u) << written.error();
  EXPECT_EQ(written.error().find("secret-value"), std::string::npos);

  // Nothing was lost or changed while it was locked.
  bus.unlock_default("pw");
  ASSERT_EQ(bus.error(), "");
  ASSERT_FALSE(bus.default_locked());
  // The access token is still "at", so the failed set at 347 changed nothing.
  EXPECT_EQ(store->get("access_token").value(), "at");
  EXPECT_EQ(store->get("refresh_token").value(), "rt");
  EXPECT_EQ(store->get("session_id").value(), "sid");
  EXPECT_EQ(store->get("user_data").value(), R"({"id":"c"})");
  ASSERT_TRUE(auth::logout(tokens));
  EXPECT_FALSE(tokens.is_paired());
}

}  // namespace
}  // namespace ostrel::platform
