# Deployment values: what one installation of the studio is built with (the sign-in project, the cloud
# service's address, the Kokoro runtime archive per system). Each comes from the environment when set there,
# else from the deployment file: $KELVO_DEPLOYMENT_FILE, or deployment.env at the repository root (ignored
# by git; deployment.env.example explains every name). KELVO_DEPLOYMENT_FILE=none reads no file.
# Sourced by scripts/build and frontend/build-page; the file is read as NAME=value lines, never run.

deployment_names=(
  REACT_APP_FIREBASE_API_KEY REACT_APP_FIREBASE_AUTH_DOMAIN REACT_APP_FIREBASE_PROJECT_ID REACT_APP_FIREBASE_APP_ID
  REACT_APP_FIREBASE_AUTH_EMULATOR
  KELVO_CLOUD_API_URL
  KELVO_KOKORO_LINUX_URL KELVO_KOKORO_LINUX_BYTES KELVO_KOKORO_LINUX_SHA256 KELVO_KOKORO_LINUX_MANIFEST_SHA256
  KELVO_KOKORO_WINDOWS_URL KELVO_KOKORO_WINDOWS_BYTES KELVO_KOKORO_WINDOWS_SHA256 KELVO_KOKORO_WINDOWS_MANIFEST_SHA256
)
sign_in_names=(REACT_APP_FIREBASE_API_KEY REACT_APP_FIREBASE_AUTH_DOMAIN REACT_APP_FIREBASE_PROJECT_ID
  REACT_APP_FIREBASE_APP_ID REACT_APP_FIREBASE_AUTH_EMULATOR)

deployment_file() {
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  local file=${KELVO_DEPLOYMENT_FILE-$root/deployment.env}
  [[ -z $file || $file == none ]] && return 0
  echo "$file"
}

# deployment_value NAME: the value, trimmed, or nothing. Fails on a name the deployment does not know, and
# on a value holding characters that no address, key or digest has (quotes, backslashes, "$", ";").
deployment_value() {
  local name=$1 value="" found=0
  [[ " ${deployment_names[*]} " == *" $name "* ]] || { echo "deployment: unknown name $name" >&2; return 1; }
  if [[ -n ${!name:-} ]]; then
    value=${!name}
    found=1
  else
    local file line key
    file=$(deployment_file)
    if [[ -n $file && -f $file ]]; then
      while IFS= read -r line || [[ -n $line ]]; do
        line=${line%$'\r'}
        [[ $line =~ ^[[:space:]]*(#|$) ]] && continue
        [[ $line =~ ^[[:space:]]*(export[[:space:]]+)?([A-Z0-9_]+)[[:space:]]*=(.*)$ ]] || {
          echo "deployment: $file: not a NAME=value line: $line" >&2
          return 1
        }
        key=${BASH_REMATCH[2]}
        [[ " ${deployment_names[*]} " == *" $key "* ]] || { echo "deployment: $file: unknown name $key" >&2; return 1; }
        if [[ $key == "$name" ]]; then
          value=${BASH_REMATCH[3]}
          found=1
        fi
      done <"$file"
    fi
  fi
  [[ $found == 1 ]] || return 0
  value=$(sed -E 's/^[[:space:]]+|[[:space:]]+$//g' <<<"$value")
  # One pair of surrounding quotes is allowed, as shells write them.
  if [[ $value =~ ^\"(.*)\"$ || $value =~ ^\'(.*)\'$ ]]; then value=${BASH_REMATCH[1]}; fi
  if [[ $value == *[\"\'\\\$\;\`]* ]]; then
    echo "deployment: the value of $name holds a character no deployment value has" >&2
    return 1
  fi
  printf '%s' "$value"
}
