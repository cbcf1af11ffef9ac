#!/bin/sh
# Runs a test program in a user and mount namespace of its own when the system allows one, so the test may
# mount a small file system; otherwise runs it as it is (its tests then skip).
if unshare --user --map-root-user --mount true 2>/dev/null; then
  exec unshare --user --map-root-user --mount "$@"
fi
exec "$@"
