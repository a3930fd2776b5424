#!/usr/bin/env bash
# The Node socket.io-client against the running kivora-cloud (the sanitizer
# build unless KIVORA_CLOUD names another binary).
set -euo pipefail
cd "$(dirname "$0")/../.."
sh scripts/node_peers.sh
export KIVORA_CLOUD="${KIVORA_CLOUD:-$PWD/build/asan/server/kivora-cloud}"
node --test tests/cloud/
