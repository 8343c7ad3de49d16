#!/bin/sh
# Runs a command inside a private D-Bus session with its own unlocked
# gnome-keyring Secret Service, private HOME and XDG_RUNTIME_DIR, so that
# credential tests never touch the user's keyring and can run in parallel.
#   tests/tools/with_keyring.sh PROGRAM [ARGS...]
set -eu
if [ "$#" -eq 0 ]; then
  echo "usage: with_keyring.sh PROGRAM [ARGS...]" >&2
  exit 2
fi
base=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-keyring.XXXXXX")
cleanup() { rm -rf "$base"; }
trap cleanup EXIT
mkdir -m 0700 "$base/home" "$base/runtime"
export HOME="$base/home" XDG_RUNTIME_DIR="$base/runtime" OSTREL_PRIVATE_KEYRING=1
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SECRET_BACKEND
# A non-empty password: with an empty one the daemon creates no login
# collection, and nothing could be stored.
# The daemon may still be claiming its bus name when --unlock returns; wait
# (bounded) so the first call does not start a second one by activation.
inner='printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
tries=0
until gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
        -m org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; do
  tries=$((tries + 1))
  if [ "$tries" -ge 100 ]; then echo "with_keyring.sh: no Secret Service on the bus" >&2; exit 1; fi
  sleep 0.05
done
exec "$@"'
status=0
dbus-run-session -- sh -c "$inner" sh "$@" || status=$?
exit "$status"
