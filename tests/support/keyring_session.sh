#!/bin/sh
# A private desktop secret store for tests: a session bus of its own
# (run this under dbus-run-session) with gnome-keyring serving the Secret
# Service, its login keyring created and unlocked with the password read
# from the first line of standard input. Prints the bus address once the
# service answers, then lives until standard input closes.
set -u
IFS= read -r keyring_password || exit 1
printf '%s' "$keyring_password" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
daemon=$!
unset keyring_password
trap 'kill "$daemon" 2>/dev/null' EXIT
gdbus wait --session --timeout 20 org.freedesktop.secrets || exit 1
# The login collection exists once the daemon has unlocked it.
i=0
while ! gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
  --method org.freedesktop.Secret.Service.ReadAlias default 2>/dev/null | grep -q collection/login; do
  i=$((i + 1))
  [ "$i" -gt 200 ] && exit 1
  sleep 0.05
done
echo "$DBUS_SESSION_BUS_ADDRESS"
cat >/dev/null
