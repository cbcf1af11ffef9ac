# The Node.js that every script and test of the project runs the front end's tools with (node, npm, npx).
# Sourced; the one place that knows which Node that is.
#   node_use     puts the Node that scripts/setup installed first on PATH, when it installed one; every script
#                that runs node, npm or npx calls it first (scripts/with-node runs any command that way)
#   node_ensure  (scripts/setup) checks the Node found on PATH against the range of "engines" in
#                frontend/package.json and, when there is none or it is too old, installs a pinned Node from
#                the npm registry's own Node binary packages; fails with one sentence when it cannot
# The pinned Node lives in the user's cache, shared by every checkout: ${XDG_CACHE_HOME:-~/.cache}/kelvo-studio.

node_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Node LTS and the npm it is used with, as the npm registry publishes them: a version and the integrity npm
# reports for it (npm view <package>@<version> dist.integrity). A package runs only after its bytes matched.
node_pin_version=24.24.0
declare -A node_pin_integrity=(
  [x64]=sha512-xYN4A7XAcYxmqIBttSk7fqc+bJzsZoID7vOkRt0Q15P21Sjc9NdoOQWk94YYs8LQNaCUhN7P0Kz0quC7Q6+/TA==
  [arm64]=sha512-pxQg6NSyNSbDkc/kp1M+AiVWL5piml+GwA7qVlho/cwdJ/7EHbxWGlyM4rnaDtsSN6opRIRQb3mt0tzoslDotQ==
)
npm_pin_version=11.19.1
npm_pin_integrity=sha512-ztsxKxt/kkIaAs+2i0GU6I+DRmUdrNasxTZKJe9TCdSjKxlhah/4r/hl5ygMD6XAg1qZ9c2TNomR4qgOydp10g==

# The processor as the registry's package names spell it (node-linux-<arch>); nothing for one it has none for.
node_arch() {
  case $(uname -m) in
    x86_64 | amd64) echo x64 ;;
    aarch64 | arm64) echo arm64 ;;
    *) return 1 ;;
  esac
}

node_dir() {
  local arch
  arch=$(node_arch) || return 1
  echo "${XDG_CACHE_HOME:-${HOME:-/nonexistent}/.cache}/kelvo-studio/node-v$node_pin_version-linux-$arch"
}

node_use() {
  local dir
  dir=$(node_dir) || return 0
  if [[ -x $dir/bin/node && :$PATH: != *":$dir/bin:"* ]]; then export PATH="$dir/bin:$PATH"; fi
  return 0
}

# The range of "engines"."node" in frontend/package.json, the one statement of which Node the front end needs.
node_required_range() {
  local json
  json=$(<"$node_root/frontend/package.json") || return 1
  [[ $json =~ \"engines\"[[:space:]]*:[[:space:]]*\{[^}]*\"node\"[[:space:]]*:[[:space:]]*\"([^\"]+)\" ]] || return 1
  echo "${BASH_REMATCH[1]}"
}

# A version (v20.19.1, 20.19, 22) as one number that compares as the version does.
node_version_number() {
  local version=${1#v}
  version=${version%%[-+]*}
  [[ $version =~ ^([0-9]+)(\.([0-9]+))?(\.([0-9]+))?$ ]] || return 1
  echo $((10#${BASH_REMATCH[1]} * 1000000000000 + 10#${BASH_REMATCH[3]:-0} * 1000000 + 10#${BASH_REMATCH[5]:-0}))
}

# node_satisfies VERSION RANGE: 0 when VERSION is in RANGE, 1 when not (or VERSION is no version), 2 when the
# range uses more than this understands: alternatives joined by "||", each of comparators joined by blanks,
# each >=, >, <=, <, = or ^ before a version.
node_satisfies() {
  local have alternative comparator op number next
  have=$(node_version_number "$1") || have=""
  local -a alternatives comparators
  IFS='|' read -r -a alternatives <<<"${2//||/|}"
  for alternative in "${alternatives[@]}"; do
    read -r -a comparators <<<"$alternative"
    ((${#comparators[@]})) || return 2
    local all=0
    for comparator in "${comparators[@]}"; do
      [[ $comparator =~ ^(>=|<=|>|<|=|\^)?(v?[0-9][0-9.]*)$ ]] || return 2
      op=${BASH_REMATCH[1]:-=}
      number=$(node_version_number "${BASH_REMATCH[2]}") || return 2
      [[ -n $have ]] || { all=1; continue; }
      case $op in
        ">=") ((have >= number)) || all=1 ;;
        ">") ((have > number)) || all=1 ;;
        "<=") ((have <= number)) || all=1 ;;
        "<") ((have < number)) || all=1 ;;
        "=") ((have == number)) || all=1 ;;
        "^")
          next=$(((number / 1000000000000 + 1) * 1000000000000))
          ((have >= number && have < next)) || all=1
          ;;
      esac
    done
    ((all == 0)) && return 0
  done
  return 1
}

# The integrity npm would report for a file: "sha512-" and the base64 of its SHA-512 digest.
node_integrity_of() {
  local hex
  hex=$(sha512sum "$1" | cut -d' ' -f1) || return 1
  # shellcheck disable=SC2059 # the format holds only \xHH escapes made from the digest's hex digits
  printf 'sha512-%s' "$(printf "$(sed 's/../\\x&/g' <<<"$hex")" | base64 -w0)"
}

node_sudo() {
  if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}

# Fetches PACKAGE@VERSION from the npm registry into FOLDER and checks it against INTEGRITY; prints the file.
node_fetch_package() {
  local wanted=$1 integrity=$2 folder=$3 file
  file=$folder/${wanted%@*}-${wanted##*@}.tgz
  # Fail soon when the registry cannot be reached, rather than after npm's minute of retries.
  # Run from the stage folder, so that no package.json or .npmrc of wherever setup was started applies.
  (cd "$folder" && npm_config_fetch_retries=${npm_config_fetch_retries:-1} \
    npm_config_fetch_retry_mintimeout=${npm_config_fetch_retry_mintimeout:-2000} \
    npm pack "$wanted" --pack-destination "$folder" --ignore-scripts --loglevel=error >"$folder/npm.log" 2>&1) ||
    return 1
  [[ -f $file ]] || return 1
  if [[ $(node_integrity_of "$file") != "$integrity" ]]; then
    echo "digest" >"$folder/refused"
    return 1
  fi
  echo "$file"
}

# Installs the pinned Node and npm into DIR. Fails with a reason word in $node_failure: "network" or "digest".
node_install() {
  local dir=$1 arch=$2 stage node_tgz npm_tgz
  node_failure=network
  mkdir -p "$(dirname "$dir")" || return 1
  stage=$(mktemp -d "$dir.stage.XXXXXX") || return 1
  # The npm client fetches the packages, so that the user's npm settings (registry mirror, proxy, CA) apply.
  if ! node_tgz=$(node_fetch_package "node-linux-$arch@$node_pin_version" "${node_pin_integrity[$arch]}" "$stage") ||
     ! npm_tgz=$(node_fetch_package "npm@$npm_pin_version" "$npm_pin_integrity" "$stage"); then
    [[ -f $stage/refused ]] && node_failure=digest
    rm -rf "$stage"
    return 1
  fi
  mkdir -p "$stage/tree/bin" "$stage/tree/lib/node_modules/npm"
  tar -xzf "$node_tgz" -C "$stage/tree" --strip-components=1 --no-same-owner package/bin/node package/LICENSE &&
    tar -xzf "$npm_tgz" -C "$stage/tree/lib/node_modules/npm" --strip-components=1 --no-same-owner || {
    rm -rf "$stage"
    return 1
  }
  # npm and npx run by this Node, whichever node comes first on PATH.
  local tool
  for tool in npm npx; do
    printf '%s\n' '#!/bin/sh' "here=\$(dirname \"\$(readlink -f \"\$0\")\")" \
      "exec \"\$here/node\" \"\$here/../lib/node_modules/npm/bin/$tool-cli.js\" \"\$@\"" >"$stage/tree/bin/$tool"
    chmod 755 "$stage/tree/bin/$tool"
  done
  if [[ $("$stage/tree/bin/node" --version 2>/dev/null) != "v$node_pin_version" ]]; then
    rm -rf "$stage"
    return 1
  fi
  # Another setup may have finished the same folder meanwhile; either copy is the same pinned one.
  mv -T "$stage/tree" "$dir" 2>/dev/null || [[ -x $dir/bin/node ]] || { rm -rf "$stage"; return 1; }
  rm -rf "$stage"
}

node_ensure() {
  local range found=none arch dir status=0
  if ! range=$(node_required_range); then
    echo "setup: frontend/package.json names no Node range under \"engines\"" >&2
    return 1
  fi
  node_use
  if command -v node >/dev/null; then found=$(node --version 2>/dev/null) || found="a node that does not start"; fi
  node_satisfies "$found" "$range" || status=$?
  if ((status == 0)); then return 0; fi
  if ((status == 2)); then
    echo "setup: the Node range \"$range\" of frontend/package.json uses more than >=, >, <=, <, = and ^" >&2
    return 1
  fi
  local tail="install Node.js $range yourself (https://nodejs.org/en/download) so that it comes first on PATH, then run scripts/setup again"
  if ! arch=$(node_arch) || ! dir=$(node_dir); then
    echo "setup: the front end needs Node.js $range (found $found) and the npm registry has no Node package for this processor ($(uname -m)); $tail." >&2
    return 1
  fi
  if ! node_satisfies "v$node_pin_version" "$range"; then
    echo "setup: the pinned Node $node_pin_version is outside frontend/package.json's range $range; pin another in scripts/node.sh" >&2
    return 1
  fi
  echo "setup: the front end needs Node.js $range and found $found; installing Node $node_pin_version from the npm registry into $dir"
  # Debian's own nodejs and npm, when there is no npm at all: only as the client that fetches the pinned Node.
  if ! npm --version >/dev/null 2>&1; then
    if ! { node_sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive node_sudo apt-get install -y -qq \
      --no-install-recommends nodejs npm >/dev/null; } 2>/dev/null || ! npm --version >/dev/null 2>&1; then
      echo "setup: the front end needs Node.js $range (found $found) and Debian's npm, which would fetch it, could not be installed; $tail." >&2
      return 1
    fi
  fi
  if ! node_install "$dir" "$arch"; then
    if [[ $node_failure == digest ]]; then
      echo "setup: the front end needs Node.js $range (found $found) and the Node package the npm registry sent does not match its pinned digest, so it was not installed; $tail." >&2
    else
      echo "setup: the front end needs Node.js $range (found $found) and Node $node_pin_version could not be fetched from the npm registry ($(npm config get registry 2>/dev/null)); $tail." >&2
    fi
    return 1
  fi
  node_use
  echo "setup: Node $node_pin_version is in $dir; the project's scripts put it first on PATH (scripts/with-node runs any other command with it)"
}
