/* A stand-in for a running copy that ends while a launch hands over to it:
 *   ending-copy LOCKFILE NAME
 * takes the instance lock in LOCKFILE, owns NAME on the session bus, prints
 * "ready", and ends at once, without an answer, at the first method call made
 * to it (the bus lets go of its lock and its name as it ends). */
#include <fcntl.h>
#include <gio/gio.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

static GDBusMessage* on_message(GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer data) {
  (void)bus, (void)data;
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) _exit(0);
  return message;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: ending-copy LOCKFILE NAME\n");
    return 2;
  }
  int fd = open(argv[1], O_RDWR | O_CREAT, 0600);
  if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    perror(argv[1]);
    return 1;
  }
  GError* error = NULL;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
  if (!bus) {
    fprintf(stderr, "%s\n", error->message);
    return 1;
  }
  g_dbus_connection_add_filter(bus, on_message, NULL, NULL);
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "RequestName", g_variant_new("(su)", argv[2], 4u), G_VARIANT_TYPE("(u)"),
                                            G_DBUS_CALL_FLAGS_NONE, -1, NULL, &error);
  guint32 answer = 0;
  if (r) g_variant_get(r, "(u)", &answer);
  if (answer != 1) {
    fprintf(stderr, "the name %s could not be taken\n", argv[2]);
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  g_main_loop_run(g_main_loop_new(NULL, FALSE));
  return 0;
}
