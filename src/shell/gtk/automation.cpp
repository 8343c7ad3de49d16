// WebDriver automation of the real application, compiled into test builds
// only: WebKitWebDriver starts us with --automation, and the session it
// opens drives our one view. Release and local builds have none of this.
#include "build_config.hpp"
#include "shell/gtk/shell.hpp"

namespace ostrel::shell {

#ifdef OSTREL_AUTOMATION

namespace {

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer) { return shell().view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "corvane-ostrel");
  const Version& v = shell().context.version;
  webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                      static_cast<guint64>(v.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), nullptr);
}

}  // namespace

void enable_automation(WebKitWebContext* context) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
}

#else

void enable_automation(WebKitWebContext*) {}

#endif

}  // namespace ostrel::shell
