"""Settings of a node started by the cluster tests: the host's, plus this node's own reload
marker paths from the environment (each node of a cluster keeps its own files) and, when the test
gives one, a job lease of a few seconds instead of 55."""
import os

from host.settings import *  # noqa: F401,F403

if "QUORVANE_TEST_RELOAD_MARKER" in os.environ:
    RADIUS_RELOAD_MARKER = os.environ["QUORVANE_TEST_RELOAD_MARKER"]
if "QUORVANE_TEST_RELOAD_APPLIED" in os.environ:
    RADIUS_RELOAD_APPLIED_MARKER = os.environ["QUORVANE_TEST_RELOAD_APPLIED"]
if "QUORVANE_TEST_JOB_LEASE_SECONDS" in os.environ:
    JOB_LEASE_SECONDS = float(os.environ["QUORVANE_TEST_JOB_LEASE_SECONDS"])
