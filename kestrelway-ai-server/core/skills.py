"""Skills: folders under ~/.kestrelway-ai/skills/, each with a SKILL.md.

A skill's scripts are the .py and .yaml/.yml files in its scripts/ folder, and
they decide its type: none "prompt", Python only "python", workflows only
"workflow", both "mixed". SKILL.md may open with a front-matter block
(`---` lines around `key: value` lines) giving `description` and
`conflicts_with` (comma-separated skill names). Disabled skills are listed in
~/.kestrelway-ai/skills-state.json.
"""

import re
import threading

from . import storage
from .errors import ServiceError

SKILLS_DIR = "skills"
STATE_FILE = "skills-state.json"
SKILL_FILE = "SKILL.md"
SCRIPTS_DIR = "scripts"
SCRIPT_KINDS = {".py": "python", ".yaml": "workflow", ".yml": "workflow"}
MAX_CONTENT_BYTES = 512 * 1024
# Names become folder names: no separators or control characters, no leading
# dot (so never "." or ".."); spaces and punctuation such as "?", "#" and "%"
# are allowed, and arrive percent-encoded in the paths.
SKILL_NAME = re.compile(r"[^./\\\x00-\x1f\x7f][^/\\\x00-\x1f\x7f]{0,63}")
PUBLIC_FILE_MODE = 0o644

_lock = threading.Lock()


def skills_dir():
    return storage.data_dir() / SKILLS_DIR


def _state_path():
    return storage.data_dir() / STATE_FILE


def _folder(name):
    if not SKILL_NAME.fullmatch(name):
        raise ServiceError(400, f"Invalid skill name: {name}")
    return skills_dir() / name


def _existing(name):
    folder = _folder(name)
    if not (folder / SKILL_FILE).is_file():
        raise ServiceError(404, f"Skill not found: {name}")
    return folder


def _disabled():
    state = storage.read_json(_state_path(), {})
    names = state.get("disabled", []) if isinstance(state, dict) else []
    return {n for n in names if isinstance(n, str)}


def _split_front_matter(text):
    """(fields, body) of a SKILL.md text; no fields without a closed front-matter block."""
    lines = text.splitlines()
    if not lines or lines[0].strip() != "---":
        return {}, lines
    fields = {}
    for i, line in enumerate(lines[1:], start=1):
        if line.strip() == "---":
            return fields, lines[i + 1:]
        key, sep, value = line.partition(":")
        if sep:
            fields[key.strip().lower()] = value.strip().strip("\"'")
    return {}, lines


def _description(fields, body):
    if fields.get("description"):
        return fields["description"]
    return next((line.strip() for line in body if line.strip() and not line.lstrip().startswith("#")), "")


def _conflicts(fields):
    return {n.strip() for n in fields.get("conflicts_with", "").split(",") if n.strip()}


def _scripts(folder):
    scripts = folder / SCRIPTS_DIR
    if not scripts.is_dir():
        return []
    return sorted((f for f in scripts.iterdir() if f.is_file() and f.suffix in SCRIPT_KINDS),
                  key=lambda f: f.name)


def _skill_type(scripts):
    kinds = {SCRIPT_KINDS[f.suffix] for f in scripts}
    if not kinds:
        return "prompt"
    return kinds.pop() if len(kinds) == 1 else "mixed"


def _read(folder):
    return (folder / SKILL_FILE).read_text(encoding="utf-8", errors="replace")


def _all_skills():
    """{name: (front-matter fields, body lines)} of every skill folder, by name."""
    root = skills_dir()
    if not root.is_dir():
        return {}
    return {f.name: _split_front_matter(_read(f)) for f in sorted(root.iterdir())
            if SKILL_NAME.fullmatch(f.name) and (f / SKILL_FILE).is_file()}


def list_skills():
    disabled = _disabled()
    result = []
    for name, (fields, body) in _all_skills().items():
        scripts = _scripts(skills_dir() / name)
        result.append({"name": name, "skill_type": _skill_type(scripts),
                       "description": _description(fields, body), "enabled": name not in disabled,
                       "has_scripts": bool(scripts)})
    return result


def content(name):
    return {"content": _read(_existing(name))}


def save_content(name, text):
    """Writes SKILL.md, making the skill when it is new."""
    if len(text.encode("utf-8")) > MAX_CONTENT_BYTES:
        raise ServiceError(413, f"Skill text is larger than {MAX_CONTENT_BYTES} bytes")
    storage.write_text(_folder(name) / SKILL_FILE, text, PUBLIC_FILE_MODE)
    return {"status": "saved", "name": name}


def set_enabled(name, enabled):
    """Switches a skill; answers the conflicts with other enabled skills as warnings."""
    _existing(name)
    with _lock:
        disabled = _disabled()
        if enabled:
            disabled.discard(name)
        else:
            disabled.add(name)
        storage.write_json(_state_path(), {"disabled": sorted(disabled)}, PUBLIC_FILE_MODE)
    if not enabled:
        return {"warnings": []}
    skills = _all_skills()
    mine = _conflicts(skills[name][0])
    clashing = sorted(other for other, (fields, _) in skills.items()
                      if other != name and other not in disabled and (other in mine or name in _conflicts(fields)))
    return {"warnings": [f"Conflicts with enabled skill '{other}'" for other in clashing]}


def workflows(name):
    scripts = _scripts(_existing(name))
    return {"workflows": [{"name": f.stem, "filename": f.name,
                           "content": f.read_text(encoding="utf-8", errors="replace")} for f in scripts]}
