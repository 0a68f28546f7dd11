#!/usr/bin/env python3
"""The layer check passes on the tree as it is and fails, naming the line, on each planted
include against the order."""
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check_layers.py"

# (file to plant into, include line, the fault the check must print)
PLANTED = [
    ("src/gateway/metrics/gateway_metrics.hpp", '#include "gateway/pipeline/json_request.hpp"',
     'gateway/metrics must not include "gateway/pipeline/json_request.hpp" (gateway/pipeline is above it)'),
    ("src/gateway/edge/api_error.hpp", '#include "../runtime/compiled_runtime.hpp"',
     'gateway/edge must not include "../runtime/compiled_runtime.hpp" (gateway/runtime is on its floor)'),
    ("src/gateway/auth/credentials.cpp", "#include <gateway/state/gateway_state.hpp>",
     'gateway/auth must not include "gateway/state/gateway_state.hpp" (gateway/state is above it)'),
    ("src/control/run_control.cpp", '#include "proxy/upstream/pool.hpp"',
     'control must not include "proxy/upstream/pool.hpp"'),
    ("src/net/http/fields.hpp", '#include "core/config/gateway_config.hpp"',
     'net knows no configuration record, so it must not include "core/config/gateway_config.hpp"'),
    ("src/core/json/outline.hpp", "#include <boost/asio/ip/tcp.hpp>",
     "core knows no socket, so it must not include <boost/asio/ip/tcp.hpp>"),
    ("src/proxy/send/upstream_send.hpp", '#include "gateway/edge/api_error.hpp"',
     'proxy must not include "gateway/edge/api_error.hpp"'),
]


def run(root: pathlib.Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True)


class CheckLayers(unittest.TestCase):
    def test_the_tree_passes(self):
        result = run(ROOT)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_each_planted_include_fails_with_its_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            copy = pathlib.Path(tmp)
            shutil.copytree(ROOT / "src", copy / "src", ignore=shutil.ignore_patterns("node_modules", "*.js"))
            for relative, include, fault in PLANTED:
                with self.subTest(file=relative):
                    path = copy / relative
                    self.assertTrue(path.is_file(), relative)
                    original = path.read_text(encoding="utf-8")
                    lines = original.splitlines()
                    lines.insert(1, include)
                    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
                    try:
                        result = run(copy)
                    finally:
                        path.write_text(original, encoding="utf-8")
                    self.assertEqual(result.returncode, 1)
                    self.assertIn(f"{relative}:2: {fault}", result.stderr)
                    self.assertIn("layer check: 1 include(s) against the layer order", result.stderr)


if __name__ == "__main__":
    unittest.main()
