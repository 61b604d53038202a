"""Settings of a node started by the cluster tests: the host's, plus this node's own reload
marker paths from the environment (each node of a cluster keeps its own files)."""
import os

from host.settings import *  # noqa: F401,F403

if "QUORVANE_TEST_RELOAD_MARKER" in os.environ:
    RADIUS_RELOAD_MARKER = os.environ["QUORVANE_TEST_RELOAD_MARKER"]
if "QUORVANE_TEST_RELOAD_APPLIED" in os.environ:
    RADIUS_RELOAD_APPLIED_MARKER = os.environ["QUORVANE_TEST_RELOAD_APPLIED"]
