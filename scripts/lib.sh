# The preamble the project's shell scripts share; sourced, never run:
#   . "$(dirname "$0")/../scripts/lib.sh"
# shellcheck shell=bash

# The repository, found from the sourcing script (one folder down: scripts/ or bench/).
repo=$(cd "$(dirname "${BASH_SOURCE[1]}")/.." && pwd)
# The build folder: BUILD (default build), taken relative to the repository unless absolute.
build=${BUILD:-build}
case $build in /*) ;; *) build=$repo/$build ;; esac
me=$(basename "$0")

die() { echo "$me: $*" >&2; exit 1; }

# Built programs the script cannot do without.
need_built() {
  local p
  for p; do [ -x "$p" ] || die "$p is missing; build first (make build)"; done
}

# Commands from the system (scripts/install-deps installs them).
need_commands() {
  local c
  for c; do command -v "$c" >/dev/null || die "$c is missing; run scripts/install-deps"; done
}

# Serves DOCROOT over HTTPS on loopback with nginx, its files in RUNDIR; sets url and ca (and
# http_url with FEED_HTTP=1, see scripts/serve-feed).
serve_feed_start() {
  local out
  out=$("$repo/scripts/serve-feed" start "$1" "$2") || die "could not serve $1"
  url=$(sed -n 's/^url=//p' <<<"$out")
  ca=$(sed -n 's/^ca=//p' <<<"$out")
  # shellcheck disable=SC2034  # for the sourcing script
  http_url=$(sed -n 's/^http_url=//p' <<<"$out")
  if [ -z "$url" ] || [ -z "$ca" ]; then die "serve-feed printed no url/ca"; fi
}

serve_feed_stop() { "$repo/scripts/serve-feed" stop "$1" >/dev/null 2>&1 || true; }
