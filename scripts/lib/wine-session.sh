# Sourced by scripts/wine-stage and scripts/test: a fresh Wine prefix in a mingw build tree
# and a pre-started session with its stdio on /dev/null (otherwise Wine's background
# processes, the service manager and the services it starts included, hold CTest's pipes
# open). Every Wine command is bounded.

# wine_session_start <mingw build folder>: exports the Wine environment, starts the session.
wine_session_start() {
  local build=$1
  if ! command -v wine >/dev/null || ! command -v wineserver >/dev/null; then
    VELK_WITH_WINE=1 scripts/install-deps
  fi
  export WINEPREFIX="$build/wineprefix"
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree=;mshtml="
  unset DISPLAY
  local started=$SECONDS
  # A session of an earlier run on this prefix (an interrupted one) goes first.
  wine_session_end
  rm -rf "$WINEPREFIX"
  timeout 180 wine wineboot -i </dev/null >/dev/null 2>&1
  timeout 120 wineserver -w </dev/null >/dev/null 2>&1 || true
  timeout 10 wineserver -p </dev/null >/dev/null 2>&1
  timeout 120 wine wineboot </dev/null >/dev/null 2>&1
  echo "wine: prefix and session ready in $((SECONDS - started)) s"
}

wine_session_end() {
  [ -n "${WINEPREFIX:-}" ] || return 0
  timeout 30 wineserver -k </dev/null >/dev/null 2>&1 || true
}
