#!/usr/bin/env bash
# The Node socket.io-client against the running kivora-cloud (the sanitizer
# build unless KIVORA_CLOUD names another binary). The two-instance test
# needs PostgreSQL: without KIVORA_TEST_PG a throw-away server is started for
# the run and stopped afterwards.
set -euo pipefail
cd "$(dirname "$0")/../.."
sh scripts/node_peers.sh
# The two-device test starts serve through the e2e harness, which loads playwright-core.
sh scripts/web_packages.sh
export KIVORA_CLOUD="${KIVORA_CLOUD:-$PWD/build/asan/server/kivora-cloud}"
export KIVORA_BIN="${KIVORA_BIN:-$PWD/build/asan/host/kivora-billiard}"
if [ -z "${KIVORA_TEST_PG:-}" ]; then
  pg_env="$(bash scripts/pg_cluster.sh start --no-fsync)"
  eval "$pg_env"
  trap 'bash scripts/pg_cluster.sh stop "$KIVORA_PG_DIR"' EXIT
fi
node --test tests/cloud/
