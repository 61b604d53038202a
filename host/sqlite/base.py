"""SQLite as the embedded default database serves concurrent requests and the schedule runner.

Django's own SQLite engine, with two changes:

- The database is kept in WAL mode, so readers never wait for a writer nor a writer for
  readers (a page being rendered, the backup's online copy). The mode is stored in the file;
  setting it on every new connection also converts a database made before.
- A transaction begins with BEGIN IMMEDIATE, taking the write lock at its start. A transaction
  that began with a plain BEGIN, read and then writes cannot wait for another writer: SQLite
  answers "database is locked" at once, since the snapshot it read may be stale. Taking the
  lock first makes it wait, up to the connection's busy time-out (the `timeout` option), and
  the transaction then reads what the previous writer committed.
"""
from django.db.backends.sqlite3 import base


class DatabaseWrapper(base.DatabaseWrapper):
    def get_new_connection(self, conn_params):
        conn = super().get_new_connection(conn_params)
        conn.execute("PRAGMA journal_mode = WAL")  # an in-memory database stays "memory"
        return conn

    def _start_transaction_under_autocommit(self):
        self.cursor().execute("BEGIN IMMEDIATE")
