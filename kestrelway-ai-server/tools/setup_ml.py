"""First-launch set-up of the server, run as `python -m tools.setup_ml`.

Checks the project and its environment, makes the data directory and installs
the bundled skills the user does not have yet (an existing skill is never
overwritten). Progress goes to standard output, one line per event: a JSON
object with "stage" and "message" for each step, plain text for the details.
Exit status 0 on success, 1 when the project cannot be set up.
"""

import argparse
import json
import shutil
import sys
import tomllib
from pathlib import Path

DATA_DIR_NAME = ".kestrelway-ai"
BUNDLED_SKILLS = "skills"


def step(stage, message):
    print(json.dumps({"stage": stage, "message": message}), flush=True)


def detail(text):
    print(text, flush=True)


def fail(message):
    print(f"setup_ml: {message}", file=sys.stderr, flush=True)
    sys.exit(1)


def check_project(server_dir):
    step("project", "Checking the server project...")
    try:
        with open(server_dir / "pyproject.toml", "rb") as f:
            project = tomllib.load(f).get("project", {})
    except (OSError, tomllib.TOMLDecodeError) as err:
        fail(f"cannot read {server_dir / 'pyproject.toml'}: {err}")
    detail(f"Project {project.get('name', '?')} {project.get('version', '?')}")
    extras = sorted(project.get("optional-dependencies", {}))
    detail(f"Optional features: {', '.join(extras) if extras else 'none'}")


def check_environment(uv_path, venv_dir):
    step("environment", "Checking the Python environment...")
    detail(f"uv: {uv_path or 'not given'}")
    if venv_dir and (venv_dir / "pyvenv.cfg").is_file():
        detail(f"Environment ready at {venv_dir}")
    else:
        detail("Environment not created yet; dependencies are installed separately")


def install_skills(server_dir, data_dir):
    step("skills", "Installing bundled skills...")
    source = server_dir / BUNDLED_SKILLS
    target = data_dir / BUNDLED_SKILLS
    target.mkdir(parents=True, exist_ok=True)
    bundled = sorted(d for d in source.iterdir() if (d / "SKILL.md").is_file()) if source.is_dir() else []
    for skill in bundled:
        if (target / skill.name).exists():
            detail(f"Skill {skill.name} already present")
        else:
            shutil.copytree(skill, target / skill.name)
            detail(f"Installed skill {skill.name}")


def main(argv):
    parser = argparse.ArgumentParser(prog="python -m tools.setup_ml")
    parser.add_argument("--uv-path", default="")
    parser.add_argument("--server-dir", required=True, type=Path)
    parser.add_argument("--venv-dir", type=Path)
    args = parser.parse_args(argv)

    check_project(args.server_dir)
    check_environment(args.uv_path, args.venv_dir)
    data_dir = Path.home() / DATA_DIR_NAME
    try:
        install_skills(args.server_dir, data_dir)
    except OSError as err:
        fail(f"cannot install skills into {data_dir}: {err}")
    step("done", "Setup complete")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
