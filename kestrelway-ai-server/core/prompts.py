"""The agent's default prompts: the Markdown files of the project's prompts/ folder."""

from pathlib import Path

PROMPTS_DIR = Path(__file__).resolve().parent.parent / "prompts"


def default_prompts():
    """{name: text} for every prompts/<name>.md, by name."""
    files = sorted(PROMPTS_DIR.glob("*.md")) if PROMPTS_DIR.is_dir() else []
    return {"prompts": {f.stem: f.read_text(encoding="utf-8") for f in files}}
