#!/usr/bin/env python3
"""Fails when an include in src/ runs against the layer order.

Libraries: app -> control, gateway -> proxy, balancer -> telemetry -> net -> core; a library may
include only what its link line in src/<library>/CMakeLists.txt brings in (directly or through
the libraries it links), and only below itself in that order. Inside src/gateway the folders have
an order of their own (GATEWAY_FLOORS): a folder includes only folders on lower floors. Two
invariants of the design are checked by name: net knows no configuration record, core knows no
socket. Quoted, angle-bracket and relative ("../x.hpp") includes that name a file of src/ count.

Usage: check_layers.py [ROOT]   (ROOT defaults to the repository this script is in)
"""
import pathlib
import re
import sys

ORDER = ["core", "net", "telemetry", "balancer", "proxy", "control", "gateway", "app"]

# Bottom to top. A folder may include the folders of the floors below its own, never one of
# its own floor or above.
GATEWAY_FLOORS = [
    ["metrics"],
    ["request_log"],
    ["edge", "runtime"],
    ["policy"],
    ["auth"],
    ["admission"],
    ["routing"],
    ["signals"],
    ["responses"],
    ["cache"],
    ["fake_llm"],
    ["state"],
    ["pipeline"],
    ["realtime", "mcp", "lifecycle", "api_doc"],
    ["handlers"],
    ["server"],
]

# Headers that open sockets or run an event loop: core has none of them.
SOCKET_HEADERS = re.compile(r"^(boost/(asio|beast)\b|sys/socket\.h$|sys/un\.h$|netdb\.h$|openssl/ssl\.h$|nghttp2/|"
                            r"hiredis|zmq\.h$)")
SOURCE_SUFFIXES = {".hpp", ".cpp", ".h", ".cc", ".ipp", ".inc"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
LINK = re.compile(r"target_link_libraries\(\s*zarvex_(\w+)\s+(?:PUBLIC|PRIVATE|INTERFACE)?([^)]*)\)", re.S)


def link_closure(src: pathlib.Path) -> dict[str, set[str]]:
    """What each library's link line brings in, transitively (its own name excluded)."""
    direct: dict[str, set[str]] = {name: set() for name in ORDER}
    for name in ORDER:
        cmake = src / name / "CMakeLists.txt"
        if not cmake.exists():
            continue
        for target, libs in LINK.findall(cmake.read_text(encoding="utf-8")):
            if target not in (name, f"{name}_lib"):
                continue
            for lib in re.findall(r"\bzarvex_(\w+)", libs):
                lib = lib.removesuffix("_lib")
                if lib in direct and lib != name:
                    direct[name].add(lib)
    closure: dict[str, set[str]] = {}

    def reach(name: str) -> set[str]:
        if name not in closure:
            closure[name] = set()
            for lib in direct[name]:
                closure[name] |= {lib} | reach(lib)
        return closure[name]

    for name in ORDER:
        reach(name)
    return closure


def resolve(path: pathlib.Path, src: pathlib.Path, bracket: str, target: str) -> pathlib.Path | None:
    """The file of src/ an include names, if it names one."""
    candidates = [src / target]
    if bracket == '"':
        candidates.insert(0, path.parent / target)
    for candidate in candidates:
        try:
            resolved = candidate.resolve()
            resolved.relative_to(src)
        except ValueError:
            continue
        if resolved.is_file():
            return resolved
    return None


def main() -> int:
    root = pathlib.Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    src = (root / "src").resolve()
    closure = link_closure(src)
    allowed = {name: {lib for lib in closure[name] if ORDER.index(lib) < ORDER.index(name)} for name in ORDER}
    floor_of = {folder: i for i, floor in enumerate(GATEWAY_FLOORS) for folder in floor}
    faults = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        parts = path.relative_to(src).parts
        library = parts[0]
        where = path.relative_to(root)
        if library not in allowed:
            faults.append(f"{where}: library '{library}' has no place in the layer order")
            continue
        folder = parts[1] if library == "gateway" and len(parts) > 2 else None
        if library == "gateway" and folder is None:
            faults.append(f"{where}: a gateway file belongs in one of its folders")
        elif folder is not None and folder not in floor_of:
            faults.append(f"{where}: gateway folder '{folder}' has no floor in the gateway's order")
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            bracket, target = m.groups()
            at = f"{where}:{number}"
            if library == "core" and SOCKET_HEADERS.match(target):
                faults.append(f"{at}: core knows no socket, so it must not include <{target}>")
                continue
            named = resolve(path, src, bracket, target)
            if named is None:
                continue
            to = named.relative_to(src).parts
            if library == "net" and to[:2] == ("core", "config"):
                faults.append(f"{at}: net knows no configuration record, so it must not include \"{target}\"")
            if to[0] != library:
                if to[0] not in allowed[library]:
                    faults.append(f"{at}: {library} must not include \"{target}\"")
                continue
            if folder is None or len(to) < 3 or to[1] == folder or folder not in floor_of:
                continue
            other = to[1]
            if other not in floor_of:
                faults.append(f"{at}: gateway folder '{other}' has no floor in the gateway's order")
            elif floor_of[other] >= floor_of[folder]:
                faults.append(f"{at}: gateway/{folder} must not include \"{target}\" "
                              f"(gateway/{other} is {'on its floor' if floor_of[other] == floor_of[folder] else 'above it'})")
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"layer check: {len(faults)} include(s) against the layer order", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
