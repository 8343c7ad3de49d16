// The logind inhibitor against a private message bus with a stand-in for
// logind in this process, and against no bus at all.
#include "platform/keep_awake.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// Passed to posix_spawn so that dbus-daemon inherits this process's environment.
extern char** environ;

namespace fs = std::filesystem;
using namespace ostrel;
using Clock = std::chrono::steady_clock;

namespace {

// Sent with each Inhibit call; the grant test expects it back as the third argument.
constexpr const char* kReason = "Corvane Ostrel is uploading footage";

// Tries each PATH entry in order and returns the first executable file of that name, or an empty
// string if none matches. When PATH is unset it searches /usr/bin:/bin. The loop also runs at i ==
// dirs.size(), so a trailing empty entry is tried. An empty entry yields "/name"; for example,
// "a::b" tries a/name, /name, then b/name.
std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t i = 0; i <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', i), dirs.size());
    const std::string candidate = dirs.substr(i, end - i) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    i = end + 1;
  }
  return {};
}

// A dbus-daemon of our own on a socket in a temporary folder.
class PrivateBus {
 public:
  // Writes a session-type bus config with a permissive policy and a socket in a fresh temp folder.
  // It then spawns dbus-daemon with its stdout on a pipe and reads back the address it prints. Any
  // failure returns false, and the destructor cleans up whatever was created.
  bool start() {
    const std::string daemon = find_program("dbus-daemon");
    if (daemon.empty()) return false;
    std::string tmpl = (fs::temp_directory_path() / "ostrel-bus-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return false;
    dir_ = tmpl;
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << (dir_ / "socket").string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
           "</policy></busconfig>\n";
    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the child. The dup2 onto descriptor 1 clears that
    // flag, so only the child's stdout is inherited.
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string config = "--config-file=" + (dir_ / "bus.conf").string();
    const char* argv[] = {daemon.c_str(), config.c_str(), "--nofork", "--nopidfile", "--print-address=1", nullptr};
    const int rc = posix_spawn(&pid_, daemon.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      pid_ = -1;
      return false;
    }
    // The address is printed once the bus listens.
    std::string line;
    // Polls in 100 ms steps for up to 10 seconds until a whole line arrives. The parent's write
    // end was closed just above, so if the daemon exits, read returns 0 and the wait ends early.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // Without a newline start fails. A daemon that was spawned is still stopped by the destructor,
    // because pid_ stays set.
    if (line.find('\n') == std::string::npos) return false;
    address_ = line.substr(0, line.find('\n'));
    return true;
  }
  // Stops and reaps the daemon only if one was spawned, then deletes the folder. remove_all errors
  // are swallowed through ec.
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  fs::path dir_;
  std::string address_;
};

// Answers Inhibit on org.freedesktop.login1 as logind would: with the write
// end of a pipe whose read end the test keeps, with a refusal, or not at all.
class FakeLogind {
 public:
  enum class Mode { Grant, Refuse, Silent };

  // Connects to the bus, registers Inhibit on the login1 object path, and claims the
  // org.freedesktop.login1 name. It then runs a main loop on its own thread to answer calls.
  // Registration happens with context_ pushed as the thread default, so callbacks dispatch on the
  // context that the loop thread runs.
  bool start(const std::string& address) {
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus_) return fail(error);
    node_ = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.login1.Manager'><method name='Inhibit'>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='h' direction='out'/></method></interface></node>",
        &error);
    if (!node_) return fail(error);
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    static const GDBusInterfaceVTable vtable = {&FakeLogind::on_call, nullptr, nullptr, {}};
    const guint id = g_dbus_connection_register_object(bus_, "/org/freedesktop/login1", node_->interfaces[0], &vtable,
                                                       this, nullptr, &error);
    g_main_context_pop_thread_default(context_);
    if (id == 0) return fail(error);
    GVariant* owned = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.login1", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!owned) return fail(error);
    g_variant_unref(owned);
    // loop_ is created last. The destructor takes a non-null loop_ as the sign that the thread was
    // started and must be joined.
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    return true;
  }

  // Quits and joins the loop thread before freeing anything on_call uses. Invocations that were
  // held are unreffed without a reply, and the read ends kept by the test are closed last.
  ~FakeLogind() {
    if (loop_) {
      g_main_loop_quit(loop_);
      thread_.join();
      g_main_loop_unref(loop_);
    }
    for (auto* invocation : unanswered_) g_object_unref(invocation);
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    if (node_) g_dbus_node_info_unref(node_);
    if (context_) g_main_context_unref(context_);
    for (int fd : read_ends_) ::close(fd);
  }

  void set_mode(Mode m) { mode_ = m; }
  // Returns a copy taken under the lock, since on_call appends from the loop thread.
  std::vector<std::array<std::string, 4>> calls() {
    std::lock_guard lock(m_);
    return calls_;
  }
  // Returns -1 until a call has been granted.
  int last_read_end() {
    std::lock_guard lock(m_);
    return read_ends_.empty() ? -1 : read_ends_.back();
  }

 private:
  bool fail(GError* error) {
    ADD_FAILURE() << (error ? error->message : "bus setup failed");
    if (error) g_error_free(error);
    return false;
  }

  // Runs on the loop thread for each Inhibit call. It records the four string arguments, then
  // answers according to mode_.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user_data) {
    auto* self = static_cast<FakeLogind*>(user_data);
    const char *what, *who, *why, *mode;
    g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
    std::lock_guard lock(self->m_);
    self->calls_.push_back({what, who, why, mode});
    switch (self->mode_.load()) {
      case Mode::Grant: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
        GUnixFDList* fds = g_unix_fd_list_new();
        // The fd list holds its own duplicate, so the local write end is closed at once. Once the
        // reply and the bus drop their copies, the caller holds the only write end, and closing it
        // hangs up the read end kept here.
        g_unix_fd_list_append(fds, p[1], nullptr);
        ::close(p[1]);
        self->read_ends_.push_back(p[0]);
        // Handle 0 indexes the first descriptor in fds.
        g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), fds);
        g_object_unref(fds);
        break;
      }
      case Mode::Refuse:
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                   "Permission denied");
        break;
      case Mode::Silent:
        // Keeps a reference and never replies, so the caller must time out. The destructor drops
        // the reference.
        self->unanswered_.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
        break;
    }
  }

  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  // Atomic because set_mode runs on the test thread while on_call reads the value on the loop
  // thread.
  std::atomic<Mode> mode_{Mode::Grant};
  // Guards calls_, read_ends_ and unanswered_, which on_call fills on the loop thread.
  std::mutex m_;
  std::vector<std::array<std::string, 4>> calls_;
  std::vector<int> read_ends_;
  std::vector<GDBusMethodInvocation*> unanswered_;
};

// The descriptors of this process that refer to the same pipe as `fd`.
std::vector<int> fds_on_pipe_of(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return {};
  // Both ends of a pipe link in /proc to pipe:[inode], so matching fd's inode finds every
  // descriptor on that pipe, fd included.
  const std::string target = "pipe:[" + std::to_string(st.st_ino) + "]";
  std::vector<int> out;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec).string() == target) out.push_back(std::stoi(entry.path().filename()));
  }
  return out;
}

// A pipe read end reports POLLHUP once every write end is closed. A timeout of 0 checks without
// waiting.
bool hung_up(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLHUP);
}

class LogindKeepAwakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips rather than fails where dbus-daemon is not installed.
    if (!bus_.start()) GTEST_SKIP() << "dbus-daemon is not available";
    ASSERT_TRUE(logind_.start(bus_.address()));
  }
  PrivateBus bus_;
  FakeLogind logind_;
};

}  // namespace

TEST_F(LogindKeepAwakeTest, HoldsTheInhibitorDescriptorUntilRelease) {
  // The second argument bounds how long the backend waits on the bus; the timeout tests below
  // depend on it.
  auto keep_awake = platform::logind_keep_awake(bus_.address(), std::chrono::seconds(2));
  auto id = keep_awake->acquire(kReason);
  ASSERT_TRUE(id.has_value());
  ASSERT_EQ(logind_.calls().size(), 1u);
  // The backend asks to block idle, with the application name as the second argument and the given
  // reason as the third.
  EXPECT_EQ(logind_.calls()[0], (std::array<std::string, 4>{"idle", "Corvane Ostrel", kReason, "block"}));

  // Once the bus has let go of its copies, the backend's is the one write end.
  const int read_end = logind_.last_read_end();
  // The bus and GDBus release their copies of the write end asynchronously, so this polls for up
  // to 5 seconds. The two descriptors left are the kept read end and the backend's write end.
  std::vector<int> open;
  for (auto deadline = Clock::now() + std::chrono::seconds(5); Clock::now() < deadline;) {
    open = fds_on_pipe_of(read_end);
    if (open.size() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(open.size(), 2u);
  const int held = open[0] == read_end ? open[1] : open[0];
  EXPECT_TRUE(::fcntl(held, F_GETFD) & FD_CLOEXEC) << "child processes must not inherit the inhibitor";
  // No hang-up is expected yet, since the backend still holds the write end.
  EXPECT_FALSE(hung_up(read_end, 0));

  keep_awake->release(*id);
  // Releasing must close the backend's write end, which hangs up the read end; 5 seconds allows
  // for that.
  EXPECT_TRUE(hung_up(read_end, 5000));
  keep_awake->release(*id);  // a second release of the same id is harmless

  auto again = keep_awake->acquire(kReason);
  ASSERT_TRUE(again.has_value());
  // A fresh grant gets a new id rather than reusing the released one.
  EXPECT_NE(*again, *id);
  const int second_read_end = logind_.last_read_end();
  keep_awake.reset();  // dropping the backend gives up what it still holds
  EXPECT_TRUE(hung_up(second_read_end, 5000));
}

TEST_F(LogindKeepAwakeTest, ARefusalIsNotGranted) {
  logind_.set_mode(FakeLogind::Mode::Refuse);
  auto keep_awake = platform::logind_keep_awake(bus_.address(), std::chrono::seconds(2));
  // An error reply yields nullopt, with a single Inhibit call made.
  EXPECT_EQ(keep_awake->acquire(kReason), std::nullopt);
  EXPECT_EQ(logind_.calls().size(), 1u);
}

TEST_F(LogindKeepAwakeTest, AnUnansweredCallGivesUpAfterItsBound) {
  logind_.set_mode(FakeLogind::Mode::Silent);
  auto keep_awake = platform::logind_keep_awake(bus_.address(), std::chrono::milliseconds(300));
  const auto start = Clock::now();
  EXPECT_EQ(keep_awake->acquire(kReason), std::nullopt);
  const auto took = Clock::now() - start;
  // With a 300 ms bound the call must wait about that long, with 250 ms allowing for clock slack,
  // yet return well before 3 s.
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST(LogindKeepAwake, WithoutABusNothingIsGrantedPromptly) {
  // Connecting to a path that cannot exist fails at once, so acquire returns within its 2 s bound.
  auto keep_awake = platform::logind_keep_awake("unix:path=/nonexistent/ostrel/bus", std::chrono::seconds(2));
  const auto start = Clock::now();
  EXPECT_EQ(keep_awake->acquire(kReason), std::nullopt);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

TEST(LogindKeepAwake, ABusThatNeverCompletesTheHandshakeIsGivenUp) {
  // A socket that takes connections into its backlog and never reads them.
  std::string tmpl = (fs::temp_directory_path() / "ostrel-mute-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string socket_path = tmpl + "/socket";
  // The listener queues up to 8 connections but never accepts or reads them, so the client's
  // authentication stalls. The 300 ms bound therefore has to cover connecting, not just the call.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  // snprintf truncates the path to fit sun_path.
  std::snprintf(where.sun_path, sizeof where.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
  ASSERT_EQ(::listen(listener, 8), 0);

  auto keep_awake = platform::logind_keep_awake("unix:path=" + socket_path, std::chrono::milliseconds(300));
  const auto start = Clock::now();
  EXPECT_EQ(keep_awake->acquire(kReason), std::nullopt);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(2));
  ::close(listener);
  fs::remove_all(tmpl);
}

TEST(LogindKeepAwake, TheSystemBusAnswersPromptly) {
  // No logind here or in CI: not granted, and quickly. On a desktop with
  // logind the hold is granted; then it must be given back.
  auto keep_awake = platform::logind_keep_awake();
  const auto start = Clock::now();
  auto id = keep_awake->acquire(kReason);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  if (id) keep_awake->release(*id);
}
