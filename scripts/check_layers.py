#!/usr/bin/env python3
"""The layer check: an include never points up.

Every C++ file of the tree belongs to one layer (docs/architecture.md):

    core/util → core/platform → core/i18n → core/light → core/store → core/account
      → core/cloud → core/domain → core/floor → core/api
    light (the light bridge)           stands on core
    native (the native platform)       stands on core and light
    wasm (the browser platform)        stands on core
    server (kivora-cloud)              stands on core and native
    host (the program's hosts)         stands on core, light and native
    bench, tests                       stand on everything

A file may include headers of its own layer and of the layers it stands on;
tests (`*_test.cpp`) and test helpers (`testing/` folders) may also include the
real peers of `tests/peers/`. Anything else is an include pointing up (or
sideways into a layer it does not stand on), and the check fails naming the
file, the line and the header.

    python3 scripts/check_layers.py            # the tree this script sits in
    python3 scripts/check_layers.py ROOT       # another tree
    python3 scripts/check_layers.py --self-test
"""

import os
import pathlib
import re
import sys
import tempfile

CORE = ["util", "platform", "i18n", "light", "store", "account", "cloud", "domain", "floor", "api"]

# What each layer above the core stands on (besides itself).
ABOVE_CORE = {
    "light": {"core"},
    "native": {"core", "light"},
    "wasm": {"core"},
    "server": {"core", "native"},
    "host": {"core", "light", "native"},
}
# Folders whose files may include anything of the tree.
TOP = {"bench", "tests"}

SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc"}
SKIPPED_DIRS = {"build", "node_modules", ".git", "web"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(path):
    """The layer a root-relative path belongs to: ("core", index) for a core
    folder, (folder, None) above the core, None outside every layer."""
    parts = pathlib.PurePosixPath(path).parts
    if not parts:
        return None
    if parts[0] == "core":
        if len(parts) < 3 or parts[1] not in CORE:
            return ("core", None)
        return ("core", CORE.index(parts[1]))
    if parts[0] in ABOVE_CORE or parts[0] in TOP:
        return (parts[0], None)
    return None


def is_test(path):
    p = pathlib.PurePosixPath(path)
    return p.name.endswith("_test.cpp") or "testing" in p.parts


def allowed(source, header):
    """None when `source` may include `header`, otherwise why not."""
    src, hdr = layer_of(source), layer_of(header)
    if hdr is None or src is None:
        return None  # a system or generated header, or a file outside the layers
    if src[0] in TOP:
        return None
    if hdr[0] == "tests":
        if is_test(source) and header.startswith("tests/peers/"):
            return None
        return "only tests use the test peers"
    if hdr[0] in TOP:
        return f"{hdr[0]}/ stands above every layer"
    if src[0] == "core":
        if hdr[0] != "core":
            return f"the core stands on nothing outside core/ ({hdr[0]}/ is above it)"
        if src[1] is None or hdr[1] is None:
            return "an unknown core folder (add it to the layer list)"
        if hdr[1] > src[1]:
            return f"core/{CORE[hdr[1]]} is above core/{CORE[src[1]]}"
        return None
    if hdr[0] == src[0] or hdr[0] in ABOVE_CORE[src[0]]:
        return None
    return f"{src[0]}/ does not stand on {hdr[0]}/"


def check(root):
    root = pathlib.Path(root)
    files = 0
    includes = 0
    faults = []
    paths = []
    for folder, dirs, names in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS and not d.startswith("."))
        paths += [pathlib.Path(folder) / n for n in sorted(names) if pathlib.Path(n).suffix in SOURCE_SUFFIXES]
    for path in paths:
        rel = path.relative_to(root)
        source = rel.as_posix()
        if layer_of(source) is None:
            continue
        files += 1
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            header = m.group(1)
            if "/" not in header:
                continue  # a header beside the file, or a generated one
            includes += 1
            why = allowed(source, header)
            if why:
                faults.append(f"{source}:{number}: includes \"{header}\": {why}")
    return files, includes, faults


def report(root):
    files, includes, faults = check(root)
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"layers: {len(faults)} of {includes} includes in {files} files point up", file=sys.stderr)
        return 1
    print(f"layers: {includes} includes in {files} files, none points up")
    return 0


def self_test():
    """The check refuses an include pointing up and passes the same tree
    without it."""
    cases = [
        # (file, its include, refused?)
        ("core/cloud/sync_engine.h", "core/floor/read_cache.h", True),
        ("core/account/sign_in.h", "core/cloud/sync_store.h", True),
        ("core/domain/testing/domain_fixture.h", "host/platform/sql_service.h", True),
        ("core/store/store_test.cpp", "native/sql_service.h", True),
        ("server/server.cpp", "host/platform/native_platform.h", True),
        ("host/desktop/desktop_main.cpp", "native/native_core.h", False),
        ("light/mqtt.cpp", "native/native_platform.h", True),
        ("core/floor/floor_controller.cpp", "core/store/read_cache.h", False),
        ("core/api/core_app.cpp", "core/floor/floor_controller.h", False),
        ("native/native_core.cpp", "light/native_light_bridge.h", False),
        ("server/main.cpp", "native/native_platform.h", False),
        ("wasm/web_platform.cpp", "native/sql_service.h", True),
        ("light/mqtt_test.cpp", "tests/peers/mosquitto_peer.h", False),
        ("light/mqtt.cpp", "tests/peers/mosquitto_peer.h", True),
        ("core/newfolder/thing.h", "core/util/json.h", True),
        ("bench/domain_bench.cpp", "native/sql_service.h", False),
    ]
    failed = 0
    for source, header, refused in cases:
        with tempfile.TemporaryDirectory() as tmp:
            path = pathlib.Path(tmp) / source
            path.parent.mkdir(parents=True)
            path.write_text(f'#include "core/util/result.h"\n#include "{header}"\n')
            _, includes, faults = check(tmp)
            if includes != 2 or bool(faults) != refused:
                failed += 1
                print(f"self-test: {source} including {header}: "
                      f"expected {'refused' if refused else 'accepted'}, got {faults or 'accepted'}",
                      file=sys.stderr)
    if failed:
        return 1
    print(f"layers self-test: {len(cases)} cases, every upward include refused")
    return 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(self_test())
    sys.exit(report(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent))
