"""The host's SQLite database engine (ENGINE "host.sqlite"); see base.py."""
