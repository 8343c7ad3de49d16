/* A service on the session bus that answers late:
 *   late-answer NAME MS
 * owns NAME, prints "ready", and answers every method call made to it with an
 * empty reply MS milliseconds after the call arrived. */
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>

static guint delay_ms;

static gboolean send_reply(gpointer data) {
  GDBusMessage* reply = data;
  GDBusConnection* bus = g_object_get_data(G_OBJECT(reply), "bus");
  g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, NULL, NULL);
  g_object_unref(reply);
  return G_SOURCE_REMOVE;
}

static GDBusMessage* on_message(GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer data) {
  (void)data;
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_sender(message), "org.freedesktop.DBus") == 0)
    return message;
  GDBusMessage* reply = g_dbus_message_new_method_reply(message);
  g_object_set_data(G_OBJECT(reply), "bus", bus);
  /* The filter runs on GDBus's own thread: the reply goes out from the main loop. */
  g_timeout_add(delay_ms, send_reply, reply);
  g_object_unref(message);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: late-answer NAME MS\n");
    return 2;
  }
  delay_ms = (guint)strtoul(argv[2], NULL, 10);
  GError* error = NULL;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
  if (!bus) {
    fprintf(stderr, "%s\n", error->message);
    return 1;
  }
  g_dbus_connection_add_filter(bus, on_message, NULL, NULL);
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "RequestName", g_variant_new("(su)", argv[1], 4u), G_VARIANT_TYPE("(u)"),
                                            G_DBUS_CALL_FLAGS_NONE, -1, NULL, &error);
  guint32 answer = 0;
  if (r) g_variant_get(r, "(u)", &answer);
  if (answer != 1) {
    fprintf(stderr, "the name %s could not be taken\n", argv[1]);
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  g_main_loop_run(g_main_loop_new(NULL, FALSE));
  return 0;
}
