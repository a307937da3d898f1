#!/bin/sh
# Runs inside the program's own session bus (dbus-run-session). When asked, first starts
# an unlocked keyring there and stores the given tokens, then becomes the program.
#   LODERA_E2E_KEYRING=1            start gnome-keyring-daemon (secrets only)
#   LODERA_E2E_KEYRING_PASSWORD     its unlock password
#   LODERA_E2E_TOKENS_FILE          lines "account<TAB>token" to store before the start
#   LODERA_E2E_BUS_ADDRESS          hands the program this bus address instead (a dead
#                                   one leaves it without any keyring service)
set -eu
if [ "${LODERA_E2E_KEYRING:-0}" = 1 ]; then
  printf '%s' "${LODERA_E2E_KEYRING_PASSWORD:-e2e}" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  i=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do
    i=$((i + 1))
    if [ "$i" -gt 200 ]; then echo "keyring did not start" >&2; exit 1; fi
    sleep 0.05
  done
  if [ -n "${LODERA_E2E_TOKENS_FILE:-}" ]; then
    tab=$(printf '\t')
    while IFS="$tab" read -r account token; do
      [ -n "$account" ] || continue
      printf '%s' "$token" | secret-tool store --label="$account.com.lodera.desktop" \
        service com.lodera.desktop account "$account"
    done < "$LODERA_E2E_TOKENS_FILE"
  fi
fi
if [ -n "${LODERA_E2E_BUS_ADDRESS:-}" ]; then
  DBUS_SESSION_BUS_ADDRESS=$LODERA_E2E_BUS_ADDRESS
  export DBUS_SESSION_BUS_ADDRESS
fi
exec "$@"
