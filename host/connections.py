"""Persistent database connections that survive a restarted database server.

With CONN_MAX_AGE each worker keeps its connection from one request to the next. A restart of
the database server breaks those connections, and Django 3.2 notices only when a request's query
fails on one (it closes it after that request). Django 4.1 and later check a connection that an
earlier request used before the next request uses it (CONN_HEALTH_CHECKS, set in the settings);
for older versions `check_connections` does the same when each request starts.
"""
import django
from django.core.signals import request_started
from django.db import connections


def check_connections(**kwargs):
    """Closes every kept connection that no longer answers; the request then opens a new one."""
    for connection in connections.all():
        if (connection.connection is not None and connection.settings_dict.get("CONN_MAX_AGE")
                and not connection.in_atomic_block and not connection.is_usable()):
            connection.close()


def install():
    if django.VERSION < (4, 1):
        request_started.connect(check_connections, dispatch_uid="host.connections.check_connections")
