#!/usr/bin/env bash
# Installs the official Model Context Protocol client at the versions of package-lock.json for
# the conformance test: npm checks every package against the lockfile's integrity and runs no
# install script. The installation lives in the dependency cache, outside every build folder,
# keyed by the lockfile, so that later runs (and new build folders) need no network; the build
# folder only links to it.
#
#   install.sh <folder with package.json and package-lock.json> <dependency cache>
#
# Exit status 77 (a skip) when Node.js or npm is missing, except under CI=true, where that fails.
set -euo pipefail

client_folder="$1"
cache="$2"

missing() {
  if [[ "${CI:-}" == "true" ]]; then
    echo "$1 The conformance test of the agent server cannot run." >&2
    exit 1
  fi
  echo "$1 The conformance test of the agent server is skipped; scripts/test.sh installs it." >&2
  exit 77
}
command -v node >/dev/null 2>&1 || missing "Node.js (node) is not installed."
command -v npm >/dev/null 2>&1 || missing "npm is not installed."

lock_hash="$(cat "$client_folder/package.json" "$client_folder/package-lock.json" | sha256sum | cut -c1-16)"
installed="$cache/agent-client-$lock_hash"
mkdir -p "$cache"

# Several test runs may share the cache: one installs, the others wait for it.
exec 9>"$cache/.agent-client.lock"
flock 9
if [[ ! -f "$installed/.complete" ]]; then
  staging="$(mktemp -d "$cache/.agent-client-XXXXXX")"
  trap 'rm -rf "$staging"' EXIT
  cp "$client_folder/package.json" "$client_folder/package-lock.json" "$staging/"
  echo "Installing the Model Context Protocol client from the npm registry into $installed"
  (cd "$staging" && npm ci --ignore-scripts --prefer-offline --no-audit --no-fund --update-notifier=false \
    --loglevel=error --cache "$cache/npm")
  touch "$staging/.complete"
  rm -rf "$installed"
  mv "$staging" "$installed"
  trap - EXIT
fi
ln -sfn "$installed/node_modules" "$client_folder/node_modules"
node -e 'const p = require(process.argv[1]); console.log(`${p.name} ${p.version} with Node.js ${process.version}`)' \
  "$client_folder/node_modules/@modelcontextprotocol/sdk/package.json"
