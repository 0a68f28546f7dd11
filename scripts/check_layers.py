#!/usr/bin/env python3
"""Fails when an #include "..." in src/ points against the layer order of the libraries:
app -> control, gateway -> proxy, balancer -> telemetry -> net -> core."""
import pathlib
import re
import sys

# What each library under src/ may include besides itself.
ALLOWED = {
    "core": set(),
    "net": {"core"},
    "telemetry": {"net", "core"},
    "proxy": {"telemetry", "net", "core"},
    "balancer": {"telemetry", "net", "core"},
    "gateway": {"proxy", "balancer", "telemetry", "net", "core"},
    "control": {"proxy", "balancer", "telemetry", "net", "core"},
    "app": {"control", "gateway", "proxy", "balancer", "telemetry", "net", "core"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def main() -> int:
    root = pathlib.Path(__file__).resolve().parent.parent
    src = root / "src"
    faults = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in {".hpp", ".cpp", ".h", ".cc", ".ipp", ".inc"}:
            continue
        library = path.relative_to(src).parts[0]
        if library not in ALLOWED:
            faults.append(f"{path.relative_to(root)}: library '{library}' has no place in the layer order")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m or "/" not in m.group(1):
                continue
            target = m.group(1).split("/", 1)[0]
            if target == library or target not in ALLOWED:
                continue
            if target not in ALLOWED[library]:
                faults.append(f"{path.relative_to(root)}:{number}: {library} must not include \"{m.group(1)}\"")
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"layer check: {len(faults)} include(s) against the layer order", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
