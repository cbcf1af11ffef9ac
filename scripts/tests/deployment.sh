#!/usr/bin/env bash
# Where deployment values come from (scripts/deployment.sh): the environment before the file, the file read
# as NAME=value lines, no file at all on request, and values no installation could mean refused.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../deployment.sh"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0

# check NAME FILE-CONTENT ENV-VALUE EXPECTED: EXPECTED is the value, or "refused".
check() {
  local name=$1 content=$2 env_value=$3 expected=$4 got status
  printf '%s\n' "$content" >"$dir/deployment.env"
  got=$(export KELVO_DEPLOYMENT_FILE=$dir/deployment.env; [[ -n $env_value ]] && export "$name=$env_value"
        deployment_value "$name" 2>/dev/null)
  status=$?
  [[ $status -ne 0 ]] && got=refused
  if [[ $got != "$expected" ]]; then
    echo "FAIL: $name from [$content] with env [$env_value]: got [$got], expected [$expected]"
    failures=$((failures + 1))
  fi
}

for name in "${deployment_names[@]}"; do unset "$name"; done
check KELVO_CLOUD_API_URL $'# a comment\n\nKELVO_CLOUD_API_URL = https://cloud.example/v1 ' "" "https://cloud.example/v1"
check REACT_APP_FIREBASE_APP_ID 'export REACT_APP_FIREBASE_APP_ID="1:0:web:abc"' "" "1:0:web:abc"
check REACT_APP_FIREBASE_API_KEY 'REACT_APP_FIREBASE_API_KEY=from-file' "from-env" "from-env"
check REACT_APP_FIREBASE_API_KEY 'REACT_APP_FIREBASE_PROJECT_ID=other' "" ""
check KELVO_CLOUD_API_URL 'KELVO_CLOUD_API_URLS=https://x.example' "" "refused"
check KELVO_CLOUD_API_URL 'echo hello' "" "refused"
check KELVO_CLOUD_API_URL 'KELVO_CLOUD_API_URL=https://$(id).example' "" "refused"
check KELVO_CLOUD_API_URL 'KELVO_CLOUD_API_URL=https://x.example;rm' "" "refused"
check SOMETHING_ELSE '' "" "refused"

# No file, or none asked for: no values.
got=$(KELVO_DEPLOYMENT_FILE=$dir/missing.env deployment_value KELVO_CLOUD_API_URL)
[[ -z $got ]] || { echo "FAIL: a missing file gave [$got]"; failures=$((failures + 1)); }
echo 'KELVO_CLOUD_API_URL=https://x.example' >"$dir/deployment.env"
got=$(KELVO_DEPLOYMENT_FILE=none deployment_value KELVO_CLOUD_API_URL)
[[ -z $got ]] || { echo "FAIL: KELVO_DEPLOYMENT_FILE=none gave [$got]"; failures=$((failures + 1)); }

# The committed example names every value and sets none.
for name in "${deployment_names[@]}"; do
  grep -q "^$name=$" "$here/../../deployment.env.example" || { echo "FAIL: the example lacks $name="; failures=$((failures + 1)); }
done

[[ $failures -eq 0 ]] && echo "deployment values: all cases pass"
[[ $failures -eq 0 ]]
