/* Stand-ins on the session bus for the start-up tests:
 *   bus-peer ending LOCKFILE NAME
 *     a running copy that ends while a launch hands over to it: takes the
 *     instance lock in LOCKFILE, owns NAME, and ends at once, without an
 *     answer, at the first method call made to it (the bus lets go of its lock
 *     and its name as it ends);
 *   bus-peer late NAME MS
 *     a service that answers late: owns NAME and answers every method call
 *     made to it with an empty reply MS milliseconds after the call arrived.
 * Each prints "ready" once it owns NAME. */
#include <fcntl.h>
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

static guint delay_ms;

static gboolean send_reply(gpointer data) {
  GDBusMessage* reply = data;
  GDBusConnection* bus = g_object_get_data(G_OBJECT(reply), "bus");
  g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, NULL, NULL);
  g_object_unref(reply);
  return G_SOURCE_REMOVE;
}

static gboolean is_call_to_us(GDBusMessage* message, gboolean incoming) {
  return incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
         g_strcmp0(g_dbus_message_get_sender(message), "org.freedesktop.DBus") != 0;
}

static GDBusMessage* end_at_first_call(GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer data) {
  (void)bus, (void)data;
  if (is_call_to_us(message, incoming)) _exit(0);
  return message;
}

static GDBusMessage* answer_late(GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer data) {
  (void)data;
  if (!is_call_to_us(message, incoming)) return message;
  GDBusMessage* reply = g_dbus_message_new_method_reply(message);
  g_object_set_data(G_OBJECT(reply), "bus", bus);
  /* The filter runs on GDBus's own thread: the reply goes out from the main loop. */
  g_timeout_add(delay_ms, send_reply, reply);
  g_object_unref(message);
  return NULL;
}

int main(int argc, char** argv) {
  GDBusMessageFilterFunction filter;
  const char* name;
  if (argc == 4 && strcmp(argv[1], "ending") == 0) {
    int fd = open(argv[2], O_RDWR | O_CREAT, 0600);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
      perror(argv[2]);
      return 1;
    }
    filter = end_at_first_call;
    name = argv[3];
  } else if (argc == 4 && strcmp(argv[1], "late") == 0) {
    delay_ms = (guint)strtoul(argv[3], NULL, 10);
    filter = answer_late;
    name = argv[2];
  } else {
    fprintf(stderr, "usage: bus-peer ending LOCKFILE NAME | bus-peer late NAME MS\n");
    return 2;
  }
  GError* error = NULL;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
  if (!bus) {
    fprintf(stderr, "%s\n", error->message);
    return 1;
  }
  g_dbus_connection_add_filter(bus, filter, NULL, NULL);
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "RequestName", g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"),
                                            G_DBUS_CALL_FLAGS_NONE, -1, NULL, &error);
  guint32 answer = 0;
  if (r) g_variant_get(r, "(u)", &answer);
  if (answer != 1) {
    fprintf(stderr, "the name %s could not be taken\n", name);
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  g_main_loop_run(g_main_loop_new(NULL, FALSE));
  return 0;
}
