// Start-up and the application's frame: `run` builds the process-wide
// objects and the GTK application, the context is built on its own thread
// with an 8 MiB stack, and `setup_app` runs at the first ready event, after
// the window `main` exists. Also the window, second-launch and deep-link
// handlers, and quitting and restarting the process.
#include <gio/gio.h>
#include <glib-unix.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "build_config.hpp"
#include "core/config.hpp"
#include "core/dispatch.hpp"
#include "core/engine/engine.hpp"
#include "core/page_assets.hpp"
#include "core/paths.hpp"
#include "core/power.hpp"
#include "core/sweep.hpp"
#include "core/service/token.hpp"
#include "core/media/transcode.hpp"
#include "shell/gtk/session_bus.hpp"
#include "shell/gtk/shell.hpp"
#include "shell/gtk/updater_ops.hpp"
#include "shell/wiring.hpp"
#include "support/os_error.hpp"

extern "C" {
extern const unsigned char ostrel_icon_32_png[];
extern const unsigned long ostrel_icon_32_png_size;
}

namespace ostrel::shell {

namespace {

constexpr std::size_t CONTEXT_STACK = 8u * 1024 * 1024;

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  _exit(101);
}

// Events of the backend go to the page through the bridge's FIFO.
class PageEvents : public EventSink {
 public:
  void emit(std::string_view name, const json::Json& payload) override { emit_to_page(name, payload); }
};

Result<AppContext> build_context() {
  AppContext context;
  auto version = parse_version(build::version);
  if (!version) return fail(fmt::format("invalid version {}", build::version));
  context.version = *version;
  if (!page::embedded_assets().find("/index.html")) return fail("the page shell is missing from the asset table");
  GInputStream* in = g_memory_input_stream_new_from_data(ostrel_icon_32_png, static_cast<gssize>(ostrel_icon_32_png_size), nullptr);
  GError* error = nullptr;
  GdkPixbuf* icon = gdk_pixbuf_new_from_stream(in, nullptr, &error);
  g_object_unref(in);
  if (!icon) {
    std::string cause = error ? error->message : "unknown";
    if (error) g_error_free(error);
    return fail("window icon: " + cause);
  }
  if (gdk_pixbuf_get_width(icon) != 32 || gdk_pixbuf_get_height(icon) != 32 || !gdk_pixbuf_get_has_alpha(icon)) {
    g_object_unref(icon);
    return fail("window icon: not 32 x 32 RGBA");
  }
  context.icon = icon;
  return context;
}

struct ContextJob {
  Result<AppContext> result = fail("not built");
};

void* context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result = build_context();
  } catch (...) {
    job->result = fail("exception");
  }
  return nullptr;
}

// Steps 10 of run: the context on its own named thread with an 8 MiB stack.
AppContext build_context_on_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONTEXT_STACK);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(fmt::format("unable to create thread with 8MiB stack: {}", os_error_text(rc)));
  pthread_setname_np(thread, "ostrel-context");
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "the generated application context failed during its creation: %s\n",
                 job.result.error().c_str());
    std::fflush(stderr);
    _exit(101);
  }
  return std::move(*job.result);
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
  // Closing only hides the window; the application keeps running.
  gtk_widget_hide(widget);
  return TRUE;
}

void create_main_window(Shell& s) {
  s.web_context = webkit_web_context_new();
  register_page_schemes(s.web_context);
  if (s.automation) enable_automation(s.web_context);
  s.view = create_page_view(s.web_context, s.automation);

  GtkWidget* window = gtk_application_window_new(s.app);
  gtk_window_set_title(GTK_WINDOW(window), PRODUCT_NAME);
  gtk_window_set_default_size(GTK_WINDOW(window), WINDOW_WIDTH, WINDOW_HEIGHT);
  GdkGeometry hints{};
  hints.min_width = WINDOW_MIN_WIDTH;
  hints.min_height = WINDOW_MIN_HEIGHT;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_icon(GTK_WINDOW(window), s.context.icon);
  gtk_window_set_default_icon(s.context.icon);
  gtk_widget_set_name(window, WINDOW_LABEL);
  gtk_container_add(GTK_CONTAINER(window), page_frame(s.view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
  s.window = window;
  webkit_web_view_load_uri(s.view, (std::string(PAGE_ORIGIN) + "/").c_str());
  gtk_widget_show_all(window);
}

Status setup_app(Shell& s) {
  std::optional<transcode::TranscodeHandle> handle;
  auto started = start_step("the transcode queue", [&] {
    handle.emplace(transcode::spawn(s.state->app, s.power, {.tools = s.state->tools}));
  });
  if (!started) return started;
  std::optional<engine::EngineHandle> engine;
  started = start_step("the engine", [&] {
    engine::EngineCtx ctx;
    ctx.app = s.state->app;
    ctx.http = s.http;
    ctx.tokens = s.state->store;
    ctx.power = s.power;
    engine.emplace(engine::spawn(std::move(ctx)));
  });
  if (!started) return started;
  s.state->handle = std::make_shared<transcode::TranscodeHandle>(std::move(*handle));
  s.state->engine = std::make_shared<engine::EngineHandle>(std::move(*engine));
  try {
    std::thread([] { commands::startup_sweep(); }).detach();
  } catch (const std::exception& e) {
    fatal(fmt::format("failed to spawn thread: {}", e.what()));
  }
  return build_tray();
}

// This launch's own arguments, and whether it found a session bus that
// answered: set by `run` before the application runs.
char** launch_argv = nullptr;
bool on_session_bus = false;

// A bus that stops answering once it has let this launch in counts as none;
// GApplication keeps its connection to that bus (or waits on it where no
// cancel reaches), so the start begins again in place of this process,
// without the bus (the instance lock alone then keeps it the one copy).
[[noreturn]] void start_again_without_bus(const std::string& cause) {
  if (!on_session_bus || !launch_argv) fatal("building the application failed: " + cause);
  disable_session_bus();
  std::fflush(nullptr);
  // The same program again, also when the path it was started from has gone
  // or now names another one.
  ::execv("/proc/self/exe", launch_argv);
  fatal(fmt::format("building the application failed: {}; starting again without the session bus failed: {}", cause,
                    os_error_text(errno)));
}

// Nothing may unwind into GLib: every failure here ends the process with the
// fatal message and status 101.
void on_startup(GApplication* app, gpointer) {
  // Registering was given up as stuck: the process is being replaced.
  if (on_session_bus && !registration_reached_startup())
    for (;;) pause();
  // The bus let this launch in, then not GApplication: it runs without the
  // bus while everything else would still wait on it.
  if (on_session_bus && !g_application_get_dbus_connection(app))
    start_again_without_bus("the session bus did not let the application register");
  Shell& s = shell();
  Status status;
  try {
    create_main_window(s);
    status = setup_app(s);
  } catch (const std::exception& e) {
    status = fail(e.what());
  } catch (...) {
    status = fail("unknown error");
  }
  if (!status) fatal(fmt::format("setting up the application failed: {}", status.error()));
}

// A second launch, or the user opening the application again.
void on_activate(GApplication*, gpointer) { focus_main_window(); }

void on_open(GApplication*, GFile** files, gint n_files, const gchar*, gpointer) try {
  focus_main_window();
  std::vector<std::string> urls;
  for (gint i = 0; i < n_files; ++i) {
    char* uri = g_file_get_uri(files[i]);
    if (uri) urls.emplace_back(uri);
    g_free(uri);
  }
  deliver_deep_links(urls);
} catch (...) {
  // A link that cannot be handled is dropped.
}

// Registers the application before GApplication would, so that asking the
// bus for the name is bounded. Registering runs `on_startup`, so the options
// are read first.
gint on_local_options(GApplication* app, GVariantDict* options, gpointer) try {
  if (g_variant_dict_contains(options, "automation")) {
    if (std::strcmp(build::kind, "test") == 0) shell().automation = true;
  }
  GError* error = nullptr;
  if (!on_session_bus) {
    if (g_application_register(app, nullptr, &error)) return -1;
  } else if (register_within(app, BUS_REGISTER_WAIT, &error,
                             [] { start_again_without_bus("the session bus did not answer in time"); })) {
    return -1;
  }
  std::string cause = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  start_again_without_bus(cause);
} catch (const std::exception& e) {
  fatal(fmt::format("building the application failed: {}", e.what()));
}

std::string launch_path(const char* argv0) {
  std::error_code ec;
  if (argv0 && std::strchr(argv0, '/')) {
    auto p = std::filesystem::absolute(argv0, ec);
    if (!ec) return p.lexically_normal().string();
  }
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(argv0 ? argv0 : "") : self.string();
}

}  // namespace

Shell& shell() {
  static Shell* s = new Shell();
  return *s;
}

void focus_main_window() {
  Shell& s = shell();
  if (!s.window) return;
  gtk_widget_show(s.window);
  gtk_window_present(GTK_WINDOW(s.window));
}

namespace {

std::optional<std::chrono::steady_clock::time_point> quit_deadline;

[[noreturn]] void end_process() {
  Shell& s = shell();
  if (s.app) g_application_quit(G_APPLICATION(s.app));
  std::fflush(nullptr);
  _exit(0);
}

// The page has sent what it had to write: those saves are written whole
// (as before a restart) within what is left of the wait.
void end_after_draft_saves() {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*quit_deadline - std::chrono::steady_clock::now());
  if (left.count() > 0) wait_for_draft_commands(left);
  end_process();
}

gboolean on_quit_signal(gpointer) {
  quit_app();
  return G_SOURCE_CONTINUE;
}

// The terminal's interrupt and hangup reach every process of its foreground
// group: this one, and the page's own processes that WebKit starts from it
// (the web, network and GPU processes). Blocked from the start in every
// thread, they are not acted on by those processes, which inherit the mask
// (they end with this process); this one reads them from a signalfd and
// quits as for any other signal, so the page is still there to write what
// was typed. Programs this process runs itself clear the mask (process.cpp).
constexpr int TERMINAL_SIGNALS[] = {SIGINT, SIGHUP};

sigset_t terminal_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : TERMINAL_SIGNALS) sigaddset(&set, sig);
  return set;
}

void block_terminal_signals() {
  sigset_t set = terminal_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

gboolean on_terminal_signal(gint fd, GIOCondition, gpointer) {
  signalfd_siginfo info;
  while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) quit_app();
  return G_SOURCE_CONTINUE;
}

void watch_terminal_signals() {
  sigset_t set = terminal_signals();
  int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) fatal(fmt::format("signalfd failed: {}", os_error_text(errno)));
  g_unix_fd_add(fd, G_IO_IN, on_terminal_signal, nullptr);
  // A thread that does unblock them (none of ours does) still quits rather
  // than ends the process at once.
  for (int sig : TERMINAL_SIGNALS) g_unix_signal_add(sig, on_quit_signal, nullptr);
}

}  // namespace

void quit_app() {
  if (quit_deadline) return;
  quit_deadline = std::chrono::steady_clock::now() + DRAFT_SAVE_WAIT;
  // A page that does not answer does not hold the quit.
  g_timeout_add(std::chrono::duration_cast<std::chrono::milliseconds>(DRAFT_SAVE_WAIT).count(),
                +[](gpointer) -> gboolean { end_process(); }, nullptr);
  page_goes_away(end_after_draft_saves);
}

namespace {

// Replaces this process image with a new start of the program (the
// installed version's, restart_target); answers the failure's text when that
// is not possible (it only returns then), after the installation's link went
// back to this version (or with the reason why it could not). The instance
// lock is kept across a failed exec: its descriptor closes only on a
// successful one.
std::string exec_self() {
  Shell& s = shell();
  RestartTarget target = restart_target(s.exe_path);
  std::vector<char*> args;
  args.push_back(const_cast<char*>(target.executable.c_str()));
  for (auto& a : s.argv) args.push_back(a.data());
  args.push_back(nullptr);
  // A draft save the page sent just before is written whole, not cut off by the new image.
  wait_for_draft_commands(DRAFT_SAVE_WAIT);
  std::fflush(nullptr);
  ::execv(target.executable.c_str(), args.data());
  std::string failure = fmt::format("restart failed: {}", os_error_text(errno));
  // Both causes when `current` still points at the version that failed (the
  // page shows its own text for any failed restart, so they go to standard
  // error too).
  if (auto stuck = restart_failed(target)) {
    failure += fmt::format("; switching back to this version failed: {}", *stuck);
    std::fprintf(stderr, "%s\n", failure.c_str());
  }
  return failure;
}

// The exec failed after the name was given back: take it again, so this
// stays the copy a second launch reaches, then report the failure. Nobody
// else asks for the name meanwhile (a second launch finds the lock held),
// so the request is answered at once; the reply waits for it, so a page that
// hears of the failure finds the name owned again.
void take_name_back(GDBusConnection* bus, Reply reply, std::string failure) {
  struct Held {
    Reply reply;
    std::string failure;
  };
  constexpr int REQUEST_WAIT_MS = 2000;
  constexpr guint32 DO_NOT_QUEUE = 4;
  g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                         g_variant_new("(su)", APP_ID, DO_NOT_QUEUE), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                         REQUEST_WAIT_MS, nullptr,
                         +[](GObject* source, GAsyncResult* result, gpointer data) {
                           std::unique_ptr<Held> held(static_cast<Held*>(data));
                           GError* error = nullptr;
                           GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                           if (r) {
                             guint32 answer = 0;
                             g_variant_get(r, "(u)", &answer);
                             g_variant_unref(r);
                             // 1: primary owner, 4: already the owner.
                             if (answer != 1 && answer != 4)
                               std::fprintf(stderr, "the application's name could not be taken back (%u)\n", answer);
                           } else {
                             std::fprintf(stderr, "the application's name could not be taken back: %s\n",
                                          error ? error->message : "unknown error");
                           }
                           if (error) g_error_free(error);
                           try {
                             held->reply(fail(std::move(held->failure)));
                           } catch (...) {
                           }
                         },
                         new Held{std::move(reply), std::move(failure)});
}

}  // namespace

void restart_app(Reply reply) {
  Shell& s = shell();
  // Give the application's name back to the bus first, so the new image
  // becomes the primary instance instead of handing itself to this one. The
  // main thread does not wait for the bus: the new image starts when the bus
  // has answered, or after RELEASE_WAIT_MS if it does not.
  GDBusConnection* bus = s.app ? g_application_get_dbus_connection(G_APPLICATION(s.app)) : nullptr;
  if (!bus) return reply(fail(exec_self()));
  constexpr int RELEASE_WAIT_MS = 2000;
  g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                         g_variant_new("(s)", APP_ID), nullptr, G_DBUS_CALL_FLAGS_NONE, RELEASE_WAIT_MS, nullptr,
                         +[](GObject* source, GAsyncResult* result, gpointer data) {
                           std::unique_ptr<Reply> held(static_cast<Reply*>(data));
                           GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                           if (r) g_variant_unref(r);
                           try {
                             std::string failure = exec_self();
                             take_name_back(G_DBUS_CONNECTION(source), std::move(*held), std::move(failure));
                           } catch (...) {
                           }
                         },
                         new Reply(std::move(reply)));
}

namespace {

GtkApplication* make_application(GApplicationFlags flags) {
  GtkApplication* app = gtk_application_new(APP_ID, flags);
  if (!app) fatal("building the application failed");
  g_set_application_name(PRODUCT_NAME);
  if (std::strcmp(build::kind, "test") == 0)
    g_application_add_main_option(G_APPLICATION(app), "automation", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE,
                                  "Let WebDriver drive the window", nullptr);
  g_signal_connect(app, "handle-local-options", G_CALLBACK(on_local_options), nullptr);
  return app;
}

// The start cannot go on without its folder: the reason goes to standard
// error and, where there is a display, into a message dialog that stays until
// the user closes it; then the process ends with status 101.
[[noreturn]] void start_failure(const std::string& reason) {
  std::fprintf(stderr, "%s\n", reason.c_str());
  std::fflush(stderr);
  // The dialog needs no bus, and must not wait on one that does not answer.
  disable_session_bus();
  if (gtk_init_check(nullptr, nullptr)) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                               "%s cannot start", PRODUCT_NAME);
    GtkMessageDialog* message = GTK_MESSAGE_DIALOG(dialog);
    gtk_message_dialog_format_secondary_text(message, "The folder for its data cannot be used.\n%s", reason.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), PRODUCT_NAME);
    // The reason can be selected and copied.
    GList* labels = gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(message)));
    for (GList* l = labels; l; l = l->next)
      if (GTK_IS_LABEL(l->data)) gtk_label_set_selectable(GTK_LABEL(l->data), TRUE);
    g_list_free(labels);
    gtk_dialog_run(GTK_DIALOG(dialog));
  }
  _exit(101);
}

// Tries the lock again for a moment: a copy that has just ended lets go of
// its lock and of its bus connection together, in no fixed order.
std::optional<InstanceLock> lock_again(const std::filesystem::path& file) {
  constexpr auto WAIT = std::chrono::seconds(1);
  constexpr auto POLL = std::chrono::milliseconds(50);
  const auto deadline = std::chrono::steady_clock::now() + WAIT;
  for (;;) {
    auto lock = InstanceLock::acquire(file);
    if (!lock) start_failure(lock.error());
    if (*lock) return std::move(*lock);
    if (std::chrono::steady_clock::now() + POLL >= deadline) return std::nullopt;
    std::this_thread::sleep_for(POLL);
  }
}

}  // namespace

int run(int argc, char** argv) {
  // Before any thread exists, so that every thread and every process WebKit
  // starts has them blocked.
  block_terminal_signals();
  // A peer that closes a connection while we write to it must give a write
  // error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  // One running copy per user, with or without a session bus: the copy that
  // holds the lock file runs. Any other launch hands its arguments on where a
  // bus can carry them and ends, before it touches anything else in the
  // app-data folder (the start-up sweep above all). A launch whose arguments
  // found nobody to take them (the copy ended meanwhile, or never appeared on
  // the bus) takes the lock again and, when it gets it, starts with them.
  auto dir = paths::app_dir();
  if (!dir) start_failure("app-data folder: " + dir.error());
  const auto lock_file = *dir / "instance.lock";
  std::optional<InstanceLock> held;
  GDBusConnection* bus = nullptr;
  bool probed = false;
  constexpr int HAND_ON_ROUNDS = 3;
  for (int round = 0; !held; ++round) {
    auto lock = InstanceLock::acquire(lock_file);
    if (!lock) start_failure(lock.error());
    if (*lock) {
      held.emplace(std::move(**lock));
      break;
    }
    if (!probed) {
      bus = connect_session_bus(BUS_CONNECT_WAIT);
      probed = true;
    }
    const HandOn outcome = bus ? hand_on(bus, argc, argv) : HandOn::no_copy;
    if (outcome == HandOn::handed || outcome == HandOn::unanswered) {
      std::fflush(nullptr);
      _exit(0);
    }
    if (auto again = lock_again(lock_file)) {
      held.emplace(std::move(*again));
      break;
    }
    // Held by a copy this launch cannot reach (one without a bus, or on
    // another bus); after a copy went away, by the next one, which is tried.
    if (outcome == HandOn::no_copy || round + 1 == HAND_ON_ROUNDS) {
      std::fflush(nullptr);
      _exit(0);
    }
  }
  if (!probed) bus = connect_session_bus(BUS_CONNECT_WAIT);
  const bool has_bus = bus != nullptr;
  on_session_bus = has_bus;
  launch_argv = argv;
  if (bus)
    g_object_unref(bus);
  else
    disable_session_bus();
  Shell& s = shell();
  s.lock.emplace(std::move(*held));

  s.exe_path = launch_path(argc > 0 ? argv[0] : nullptr);
  for (int i = 1; i < argc; ++i) {
    // Links of the first launch are not handed again to a restarted copy.
    if (std::string_view(argv[i]).starts_with("-")) s.argv.emplace_back(argv[i]);
  }

  s.state = std::make_shared<AppState>();
  s.state->app = std::make_shared<PageEvents>();
  // The page's first launch check runs beside the page load.
  s.state->early_selfcheck = ffmpeg::EarlySelfCheck::start(s.state->tools);
  // The shared HTTP client, the keep-awake guard source and the token store,
  // in that order; nothing connects yet.
  auto client = http::Client::create(shared_http_options());
  if (!client) fatal("failed to build http client: " + client.error());
  s.http = std::make_shared<http::Client>(std::move(*client));
  s.power = std::make_shared<PowerManager>();
  s.state->store = std::make_shared<TokenStore>(*s.http, platform::secret_service_store(),
                                                std::string(config::API_BASE));
  s.state->pairing = std::make_shared<auth::PairOptions>(pairing_options());

  s.context = build_context_on_thread();

  // Without a bus there is nobody to hand a launch to: the lock alone keeps
  // this the only copy. With one, a copy that finds the name owned (a copy
  // of another home folder) hands itself to the owner, as GApplication does.
  GApplicationFlags flags = G_APPLICATION_HANDLES_OPEN;
  if (!has_bus) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  s.app = make_application(flags);
  g_signal_connect(s.app, "startup", G_CALLBACK(on_startup), nullptr);
  g_signal_connect(s.app, "activate", G_CALLBACK(on_activate), nullptr);
  g_signal_connect(s.app, "open", G_CALLBACK(on_open), nullptr);
  // Ending the application from outside (Ctrl+C in a terminal, the end of the
  // desktop session) is a "Quit".
  watch_terminal_signals();
  g_unix_signal_add(SIGTERM, on_quit_signal, nullptr);
  int status = g_application_run(G_APPLICATION(s.app), argc, argv);
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace ostrel::shell

int main(int argc, char** argv) { return ostrel::shell::run(argc, argv); }
