#!/bin/sh
# Starts the stand-in web service on loopback with the demo content tree, generating the
# tree on first use. Prints the base addresses; stop it with Ctrl+C.
#   tools/webservice/run.sh [server.py options, e.g. --port 0 --log requests.log]
# JX_WEBSERVICE_ROOT selects the content tree (default: build/webservice in the repo).
# A built stand-in build tool at build/tools/jxbuild is shipped in the SDK packs when the
# tree is generated (pass --regenerate after rebuilding it).
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
ROOT=${JX_WEBSERVICE_ROOT:-$REPO/build/webservice}
if [ -x "$REPO/build/tools/jxbuild" ]; then
    set -- --jxbuild "$REPO/build/tools/jxbuild" "$@"
fi
exec python3 "$HERE/server.py" --root "$ROOT" --generate "$@"
