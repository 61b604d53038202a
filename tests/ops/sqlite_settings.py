"""Settings of a child process of the operations tests: the host's, on the SQLite file that
QUORVANE_TEST_SQLITE names (the backup script needs a database file of its own)."""
import os

from host.settings import *  # noqa: F401,F403

DATABASES = {"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": os.environ["QUORVANE_TEST_SQLITE"],
                         "ATOMIC_REQUESTS": False}}
