#!/usr/bin/env bash
# The Node that scripts/setup settles on (scripts/node.sh): the range of frontend/package.json read as npm
# reads it; this machine's Node passing without a word; an older Node first on PATH replaced by the pinned
# package from the npm registry (here a fake registry on 127.0.0.1 serving stand-in packages that run this
# machine's Node), after which the page builds with it; a package that does not match its pin never
# installed; and scripts/setup stopping before anything else, with one sentence, where no Node can be had.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$root/scripts/node.sh"
node_use
dir=$(mktemp -d)
server_pid=""
trap '[[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null; [[ -n ${KEEP:-} ]] || rm -rf "$dir"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# node_satisfies VERSION RANGE against what npm's own range rules answer.
while read -r version expected range; do
  node_satisfies "$version" "$range"
  got=$?
  [[ $got == "$expected" ]] || fail "node_satisfies $version [$range] gave $got, expected $expected"
done <<'CASES'
v20.19.0  0 ^20.19.0 || >=22.12.0
v20.18.3  1 ^20.19.0 || >=22.12.0
v18.20.4  1 ^20.19.0 || >=22.12.0
v21.7.3   1 ^20.19.0 || >=22.12.0
v22.11.0  1 ^20.19.0 || >=22.12.0
v22.12.0  0 ^20.19.0 || >=22.12.0
v24.24.0  0 ^20.19.0 || >=22.12.0
v20.19.1-pre 0 >=20.19
none      1 >=20.19
v20.19.0  0 >=20 <21
v21.0.0   1 >=20 <21
v20.19.0  2 ~20.19
CASES
range=$(node_required_range)
node_satisfies "v$node_pin_version" "$range" || fail "the pinned Node $node_pin_version is outside [$range]"

# This machine's Node, as setup found or installed it: nothing to say, nothing fetched.
real_node=$(command -v node)
out=$(node_ensure 2>&1) || fail "setup's Node check failed here: $out"
[[ -z $out ]] || fail "setup's Node check spoke on this machine: $out"

# The stand-ins: an older Node first on PATH (it runs the npm client with this machine's Node), and a
# processor the registry has no Node package for.
mkdir -p "$dir/old" "$dir/riscv"
printf '#!/bin/sh\n[ "$1" = --version ] && { echo v18.20.4; exit 0; }\nexec "%s" "$@"\n' "$real_node" >"$dir/old/node"
printf '#!/bin/sh\necho riscv64\n' >"$dir/riscv/uname"
chmod +x "$dir/old/node" "$dir/riscv/uname"

# Packages as the registry publishes them, of the pinned versions. The Node one runs this machine's Node (it
# answers --version as the pinned one) and notes every run, so that what runs later can be told apart; the npm
# one runs this machine's npm.
npm_cli=$(readlink -f "$(command -v npm)")
npm_home=$(cd "$(dirname "$npm_cli")/.." && pwd)
[[ -f $npm_home/bin/npm-cli.js ]] || npm_home=$npm_home/lib/node_modules/npm
npm_version=$(npm --version)
mkdir -p "$dir/pkg/node/package/bin" "$dir/pkg/npm/package/bin" "$dir/registry"
printf '#!/bin/sh\necho "$*" >>"%s"\n[ "$1" = --version ] && { echo v%s; exit 0; }\nexec "%s" "$@"\n' \
  "$dir/node-runs" "$node_pin_version" "$real_node" >"$dir/pkg/node/package/bin/node"
chmod +x "$dir/pkg/node/package/bin/node"
echo "the Node package's licence" >"$dir/pkg/node/package/LICENSE"
echo "{\"name\": \"npm\", \"version\": \"$npm_pin_version\"}" >"$dir/pkg/npm/package/package.json"
for tool in npm npx; do
  printf '#!/usr/bin/env node\nrequire(%s)\n' "\"$npm_home/bin/$tool-cli.js\"" >"$dir/pkg/npm/package/bin/$tool-cli.js"
done
arch=$(node_arch)
node_package=node-linux-$arch
tar -czf "$dir/registry/$node_package-$node_pin_version.tgz" -C "$dir/pkg/node" package
tar -czf "$dir/registry/npm-$npm_pin_version.tgz" -C "$dir/pkg/npm" package
# Another build of the same Node package, for a registry that sends something else than was pinned.
echo "changed" >>"$dir/pkg/node/package/LICENSE"
mkdir -p "$dir/registry-other"
tar -czf "$dir/registry-other/$node_package-$node_pin_version.tgz" -C "$dir/pkg/node" package
cp "$dir/registry/npm-$npm_pin_version.tgz" "$dir/registry-other/"

# A fake npm registry: the package documents npm asks for (name, dist-tags, versions with os, cpu, bin and
# dist) and the tarballs they point at; every request noted. Prints its port, then serves until killed.
cat >"$dir/registry.py" <<'PY'
import base64, hashlib, http.server, json, os, sys
folder, log = sys.argv[1], sys.argv[2]
class Registry(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(log, "a") as out:
            out.write(self.path + "\n")
        name = self.path.strip("/").split("/")[0]
        if self.path.endswith(".tgz"):
            body, kind = open(os.path.join(folder, os.path.basename(self.path)), "rb").read(), "application/octet-stream"
        else:
            versions = {}
            for file in sorted(os.listdir(folder)):
                if not file.startswith(name + "-") or file[len(name) + 1:-4][:1] not in "0123456789":
                    continue
                version = file[len(name) + 1:-4]
                data = open(os.path.join(folder, file), "rb").read()
                versions[version] = {"name": name, "version": version, "_id": f"{name}@{version}", "dist": {
                    "integrity": "sha512-" + base64.b64encode(hashlib.sha512(data).digest()).decode(),
                    "shasum": hashlib.sha1(data).hexdigest(),
                    "tarball": f"http://127.0.0.1:{self.server.server_port}/{name}/-/{file}"}}
                if name.startswith("node-linux-"):
                    versions[version].update({"os": "linux", "cpu": name[len("node-linux-"):], "bin": {"node": "bin/node"}})
            if not versions:
                self.send_error(404)
                return
            latest = sorted(versions, key=lambda v: [int(p) for p in v.split(".")])[-1]
            body = json.dumps({"_id": name, "name": name, "dist-tags": {"latest": latest}, "versions": versions}).encode()
            kind = "application/json"
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Registry)
print(server.server_port, flush=True)
server.serve_forever()
PY
serve() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  exec 3< <(exec python3 "$dir/registry.py" "$1" "$dir/requests")
  server_pid=$!
  read -r port <&3
}
integrity() { python3 -c 'import base64,hashlib,sys; print("sha512-" + base64.b64encode(hashlib.sha512(open(sys.argv[1], "rb").read()).digest()).decode())' "$1"; }
node_pin=$(integrity "$dir/registry/$node_package-$node_pin_version.tgz")
npm_pin=$(integrity "$dir/registry/npm-$npm_pin_version.tgz")

# ensure CACHE: setup's Node check with the older Node first on PATH, the fake registry's packages pinned, and
# CACHE as the user's cache; prints what it said, then the Node and npm that come first on PATH afterwards.
ensure() {
  (
    export XDG_CACHE_HOME=$1 PATH="$dir/old:$PATH" npm_config_registry="http://127.0.0.1:$port/"
    export npm_config_cache=$dir/npm-cache npm_config_update_notifier=false npm_config_fetch_retries=0
    node_pin_integrity[$arch]=$node_pin
    npm_pin_integrity=$npm_pin
    node_ensure 2>&1
    echo "status $?"
    echo "node $(command -v node) $(node --version)"
    echo "npm $(npm --version)"
  )
}

# The verified packages: installed into the cache, first on PATH afterwards, and the page builds with them.
serve "$dir/registry"
out=$(ensure "$dir/cache")
installed="$dir/cache/kelvo-studio/node-v$node_pin_version-linux-$arch"
grep -q "^setup: the front end needs Node.js $range and found v18.20.4; installing" <<<"$out" ||
  fail "no word of the older Node: $out"
grep -qx "status 0" <<<"$out" || fail "the install failed: $out"
grep -qx "node $installed/bin/node v$node_pin_version" <<<"$out" || fail "the installed Node is not first on PATH: $out"
grep -qx "npm $npm_version" <<<"$out" || fail "the installed npm does not run: $out"
grep -qx "/$node_package/-/$node_package-$node_pin_version.tgz" "$dir/requests" || fail "no Node package was fetched"
rm -f "$dir/node-runs"
if (export XDG_CACHE_HOME=$dir/cache PATH="$dir/old:$PATH"; KELVO_PAGE_OUT_DIR=$dir/page "$root/frontend/build-page") \
  >"$dir/page.log" 2>&1; then
  [[ -f $dir/page/index.html ]] || fail "the page build made no index.html"
  grep -q "vite" "$dir/node-runs" 2>/dev/null || fail "the page was not built with the installed Node"
else
  fail "the page did not build with the installed Node: $(tail -5 "$dir/page.log")"
fi
# Once there, it is used without another word or fetch.
: >"$dir/requests"
out=$(ensure "$dir/cache")
[[ $(head -1 <<<"$out") == "status 0" && ! -s $dir/requests ]] || fail "an installed Node was checked again: $out"

# A registry that sends other bytes than were pinned: refused, nothing installed, nothing of it run.
serve "$dir/registry-other"
rm -f "$dir/node-runs"
rm -rf "$dir/npm-cache"
out=$(ensure "$dir/cache-other")
grep -q "does not match its pinned digest, so it was not installed;" <<<"$out" || fail "no refusal of the changed package: $out"
grep -qx "status 1" <<<"$out" || fail "the changed package did not fail the check: $out"
[[ ! -e $dir/cache-other/kelvo-studio/node-v$node_pin_version-linux-$arch && ! -s $dir/node-runs ]] ||
  fail "the changed package was installed or run"

# scripts/setup itself where no Node can be had: no network (the registry's port closed), another processor.
# It stops at once with one sentence naming the Node needed and how to get it, before any other step.
closed=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
while IFS='|' read -r case_name extra_path says; do
  out=$(export XDG_CACHE_HOME=$dir/cache-$case_name PATH="$extra_path$dir/old:$PATH" \
          npm_config_registry="http://127.0.0.1:$closed/" npm_config_cache=$dir/npm-cache npm_config_fetch_retries=0 \
          npm_config_update_notifier=false
        "$root/scripts/setup" 2>&1)
  status=$?
  last=$(tail -1 <<<"$out")
  [[ $status -eq 1 ]] || fail "$case_name: setup ended $status"
  [[ $last == "setup: the front end needs Node.js $range (found v18.20.4) and "*"$says"*"; install Node.js $range yourself (https://nodejs.org/en/download) so that it comes first on PATH, then run scripts/setup again." ]] ||
    fail "$case_name: setup's last words were [$last]"
  ! grep -q "installing front-end packages\|setup: installing [a-z]" <<<"$out" || fail "$case_name: setup went on: $out"
done <<CASES
no-network||could not be fetched from the npm registry (http://127.0.0.1:$closed/)
processor|$dir/riscv:|has no Node package for this processor (riscv64)
CASES

[[ $failures -eq 0 ]] && echo "setup's Node: all cases pass"
[[ $failures -eq 0 ]]
