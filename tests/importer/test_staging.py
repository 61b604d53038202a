"""The staging area on a real file system: tokens and their private directories, lookups that
stay inside the root, removal that never follows a link, the sweep's age rule, and the choice of
root when the module loads (in fresh interpreters, since it is made once)."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

from apps.importer import staging

pytestmark = pytest.mark.clock

ROOT_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture
def root(tmp_path, monkeypatch):
    path = str(tmp_path / "imports")
    monkeypatch.setattr(staging, "ROOT", path)
    return path


def mode(path):
    return os.stat(path).st_mode & 0o7777


@pytest.mark.parametrize("umask", [0o022, 0o077])
def test_new_token_makes_a_private_directory(root, umask):
    old = os.umask(umask)
    try:
        token, path = staging.new_token()
    finally:
        os.umask(old)
    assert re.fullmatch(r"[A-Za-z0-9_-]{24}", token)
    assert path == os.path.join(root, token) and os.listdir(path) == []
    assert mode(root) == 0o700 and mode(path) == 0o700
    assert staging.path_for(token) == path
    assert staging.new_token()[0] != token


def test_root_parents_get_the_default_mode(tmp_path, monkeypatch):
    monkeypatch.setattr(staging, "ROOT", str(tmp_path / "a" / "b" / "imports"))
    old = os.umask(0o022)
    try:
        assert staging._root() == str(tmp_path / "a" / "b" / "imports")
    finally:
        os.umask(old)
    assert (mode(tmp_path / "a"), mode(tmp_path / "a" / "b"), mode(tmp_path / "a" / "b" / "imports")) == (
        0o755, 0o755, 0o700)
    os.chmod(staging.ROOT, 0o750)
    staging._root()
    assert mode(staging.ROOT) == 0o750   # an existing root keeps its mode


@pytest.mark.parametrize("token", [None, "", "..", ".", "a/b", "a.b", "/etc", "abc.", "../imports"])
def test_tokens_that_could_leave_the_root_name_nothing(root, token):
    assert staging.path_for(token) is None
    staging.clear(token)
    assert not os.path.exists(root)   # refused before the root is even made


def test_path_for_names_only_directories_directly_under_the_root(root, tmp_path):
    os.makedirs(os.path.join(root, "dir"))
    open(os.path.join(root, "file"), "w").close()
    os.symlink(str(tmp_path), os.path.join(root, "link"))
    assert staging.path_for("dir") == os.path.join(root, "dir")
    assert staging.path_for("link") == os.path.join(root, "link")
    assert staging.path_for("file") is None
    assert staging.path_for("absent") is None
    assert staging.path_for("dir\0anything") is None
    assert staging.path_for("\udc80") is None   # no directory has that name
    with pytest.raises(TypeError):
        staging.path_for(5)


def test_path_for_makes_the_root(root):
    assert staging.path_for("abc") is None
    assert os.path.isdir(root)


def test_clear_removes_the_tree_and_never_follows_a_link(root, tmp_path):
    outside = tmp_path / "outside"
    (outside / "inner").mkdir(parents=True)
    (outside / "keep").write_text("x")
    token, path = staging.new_token()
    os.makedirs(os.path.join(path, "a", "b"))
    open(os.path.join(path, "a", "b", "upload.qvmove"), "w").close()
    os.symlink(str(outside), os.path.join(path, "a", "to-outside"))
    os.symlink(str(outside), os.path.join(root, "link"))

    staging.clear(token)
    assert not os.path.exists(path)
    staging.clear("link")   # a token naming a link: the link and its target stay
    assert os.path.islink(os.path.join(root, "link"))
    assert sorted(os.listdir(outside)) == ["inner", "keep"]
    staging.clear(token)    # already gone
    staging.clear("never-made")


def test_sweep_removes_directories_older_than_a_day(root, monkeypatch, tmp_path):
    now = 1_700_000_000.0
    monkeypatch.setattr(time, "time", lambda: now)
    cutoff = now - staging.MAX_AGE_SECONDS

    def directory(name, mtime):
        path = os.path.join(root, name)
        os.makedirs(os.path.join(path, "sub"))
        os.utime(path, (mtime, mtime))
        return path

    at_cutoff = directory("at-cutoff", cutoff)
    older = directory("older", cutoff - 0.5)
    hidden = directory(".hidden-old", cutoff - 10)
    fresh = directory("fresh", now)
    old_file = os.path.join(root, "old-file")
    open(old_file, "w").close()
    os.utime(old_file, (0, 0))
    target = tmp_path / "old-target"
    (target / "content").mkdir(parents=True)
    os.utime(str(target), (0, 0))
    os.symlink(str(target), os.path.join(root, "old-link"))

    assert staging.sweep() is None
    assert sorted(os.listdir(root)) == ["at-cutoff", "fresh", "old-file", "old-link"]
    assert not os.path.exists(older) and not os.path.exists(hidden)
    assert os.path.isdir(at_cutoff) and os.path.isdir(fresh) and os.path.isdir(target / "content")


def test_sweep_makes_a_missing_root(root):
    staging.sweep()
    assert os.path.isdir(root) and os.listdir(root) == [] and mode(root) == 0o700


SCRIPT = r"""
import json, os, pathlib, sys
from django.conf import settings
kwargs = json.loads(sys.argv[1])
if "path" in kwargs:
    kwargs["QUORVANE_IMPORT_DIR"] = pathlib.Path(kwargs.pop("path"))
settings.configure(**kwargs)
from apps.importer import staging
out = {"root": os.fspath(staging.ROOT), "type": type(staging.ROOT).__name__}
os.environ["QUORVANE_IMPORT_DIR"] = "/changed/later"
out["after"] = os.fspath(staging.ROOT)
def outcome(f):
    try:
        f()
        return "ok"
    except OSError as e:
        return type(e).__name__
if len(sys.argv) > 2:
    for name, call in [("_root", staging._root), ("new_token", staging.new_token),
                       ("path_for", lambda: staging.path_for("abc")), ("clear", lambda: staging.clear("abc")),
                       ("sweep", staging.sweep), ("path_for_none", lambda: staging.path_for(None))]:
        out[name] = outcome(call)
print(json.dumps(out))
"""


def run_staging(settings, env_value, *extra, user=None, cwd=ROOT_DIR):
    env = {k: v for k, v in os.environ.items() if k != "QUORVANE_IMPORT_DIR"}
    env.pop("DJANGO_SETTINGS_MODULE", None)
    if env_value is not None:
        env["QUORVANE_IMPORT_DIR"] = env_value
    command = [sys.executable, "-c", SCRIPT, json.dumps(settings), *extra]
    if user:
        command = ["runuser", "-u", user, "--"] + command
    r = subprocess.run(command, env={**env, "PYTHONPATH": ROOT_DIR}, capture_output=True, text=True, cwd=cwd)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


@pytest.mark.parametrize("settings, env_value, root, kind", [
    ({"QUORVANE_IMPORT_DIR": "/from/setting"}, "/from/env", "/from/setting", "str"),
    ({"path": "/from/path"}, "/from/env", "/from/path", "PosixPath"),
    ({"QUORVANE_IMPORT_DIR": ""}, "/from/env", "/from/env", "str"),
    ({"QUORVANE_IMPORT_DIR": None}, "/from/env", "/from/env", "str"),
    ({}, "/from/env", "/from/env", "str"),
    ({}, "", "", "str"),
    ({}, None, "/var/lib/quorvane/imports", "str"),
])
def test_root_is_chosen_once_when_the_module_loads(settings, env_value, root, kind):
    got = run_staging(settings, env_value)
    assert (got["root"], got["type"], got["after"]) == (root, kind, root)


def test_an_empty_root_fails_like_a_missing_directory():
    got = run_staging({}, "", "calls")
    assert got == {"root": "", "type": "str", "after": "", "_root": "FileNotFoundError",
                   "new_token": "FileNotFoundError", "path_for": "FileNotFoundError", "clear": "FileNotFoundError",
                   "sweep": "ok", "path_for_none": "ok"}


def test_an_unwritable_root_as_an_unprivileged_user():
    from tests.peers import missing

    if not shutil.which("runuser") or os.geteuid() != 0:
        missing("needs root and runuser (package util-linux) to act as another user")
    base = tempfile.mkdtemp()
    try:
        os.chmod(base, 0o755)
        root = os.path.join(base, "imports")
        os.makedirs(os.path.join(root, "old-upload"))
        os.chmod(root, 0o755)
        os.utime(os.path.join(root, "old-upload"), (0, 0))
        got = run_staging({}, root, "calls", user="nobody", cwd=base)
        assert got["_root"] == "ok" and got["new_token"] == "PermissionError"
        assert (got["path_for"], got["clear"], got["sweep"]) == ("ok", "ok", "ok")
        assert os.listdir(root) == ["old-upload"]   # not the sweeper's to remove
        got = run_staging({}, os.path.join(root, "old-upload", "deeper", "imports"), "calls", user="nobody", cwd=base)
        assert got["_root"] == got["new_token"] == got["path_for"] == "PermissionError"
        assert got["sweep"] == "ok"
    finally:
        shutil.rmtree(base)
