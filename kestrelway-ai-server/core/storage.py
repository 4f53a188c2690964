"""The server's data directory and whole-file JSON reads and writes."""

import json
import os
import sys
import tempfile
from pathlib import Path

DATA_DIR_NAME = ".kestrelway-ai"
PRIVATE_FILE_MODE = 0o600
PRIVATE_DIR_MODE = 0o700


def data_dir():
    """~/.kestrelway-ai, looked up anew at each use."""
    return Path.home() / DATA_DIR_NAME


def read_json(path, default):
    """The file's JSON value; `default` when it is missing or unreadable."""
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return default
    except (OSError, ValueError) as err:
        print(f"Warning: ignoring unreadable {path}: {err}", file=sys.stderr)
        return default


def write_text(path, text, mode=PRIVATE_FILE_MODE):
    """Replaces the file whole: a reader sees the old content or the new, never half."""
    path = Path(path)
    path.parent.mkdir(mode=PRIVATE_DIR_MODE, parents=True, exist_ok=True)
    fd, temp = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            os.fchmod(f.fileno(), mode)
            f.write(text)
        os.replace(temp, path)
    except BaseException:
        os.unlink(temp)
        raise


def write_json(path, value, mode=PRIVATE_FILE_MODE):
    write_text(path, json.dumps(value, indent=2), mode)
