#!/bin/sh
# The desktop's browser during end-to-end tests: opens the address it is given the way a
# browser would follow the pairing page (the page, its redirection, the site icon of the
# new host, then the redirection's target), in the background, and logs what it saw to
# $LODERA_E2E_BROWSER_LOG.
url=$1
log=${LODERA_E2E_BROWSER_LOG:-/dev/null}
(
  echo "open $url" >>"$log"
  location=$(curl -sS --noproxy '*' --max-time 10 -o /dev/null -w '%{redirect_url}' "$url")
  [ -n "$location" ] || { echo "no redirection" >>"$log"; exit 0; }
  origin=$(printf '%s' "$location" | sed -E 's#^(http://127\.0\.0\.1:[0-9]+)/.*#\1#')
  curl -sS --noproxy '*' --max-time 10 -o /dev/null -w 'favicon %{http_code}\n' "$origin/favicon.ico" >>"$log"
  curl -sS --noproxy '*' --max-time 10 -o "$log.page" -w 'callback %{http_code}\n' "$location" >>"$log"
) >/dev/null 2>&1 &
exit 0
