"""Maintenance tools of the server project, run as `python -m tools.<name>`."""
