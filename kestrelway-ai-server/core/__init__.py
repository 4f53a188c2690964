"""Building blocks of the local AI server; main.py wires them to HTTP routes."""
