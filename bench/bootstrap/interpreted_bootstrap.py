"""A bootstrap of the same shape as ZEPRAUploaderCLI, in Python: the yardstick
for the command's start-up cost.

It imports what such a bootstrap imports (json, yaml, logging, urllib), reads
the same settings (the run settings file, the deployment settings and
config.json beside it), writes the per-game log file with the same format,
starts the updater and then the engine, and ends with the engine's exit code.

    interpreted_bootstrap.py <install directory> <run settings file>
"""
import json
import logging
import os
import subprocess
import sys
import time
import urllib.parse
import urllib.request  # noqa: F401  (the download path would use it)

import yaml


def main(install, run_settings):
    with open(run_settings, encoding="utf-8") as f:
        settings = yaml.safe_load(f)
    build = settings["build_info"]
    with open(os.path.join(install, "deployment.json"), encoding="utf-8") as f:
        deployment = json.load(f)
    origin = deployment["origins"]["cdn"][build.get("env", "LIVE")]
    urllib.parse.urlsplit(origin)
    config_path = os.path.join(install, "config.json")
    config = {}
    if os.path.exists(config_path):
        with open(config_path, encoding="utf-8") as f:
            config = json.load(f)

    log_dir = os.path.join(install, "log", str(build["game_id"]))
    os.makedirs(log_dir, exist_ok=True)
    name = time.strftime("%Y-%m-%d_%H-%M-%S", time.gmtime()) + ".log"
    handler = logging.FileHandler(os.path.join(log_dir, name), encoding="utf-8")
    formatter = logging.Formatter("%(asctime)s <%(name)s> [%(levelname)s] %(message)s")
    formatter.converter = time.gmtime
    handler.setFormatter(formatter)
    logger = logging.getLogger("PyTrellon.Uploader")
    logger.addHandler(handler)
    logger.setLevel(config.get("log_level", logging.INFO))
    logger.info("Running ZEPRAUploaderCLI at %s", install)

    updater = os.path.join(install, "ZEPRAUpdater", "ZEPRAUpdater.exe")
    if not os.path.isfile(updater):
        logger.warning("Failed to download ZEPRAUpdater")
        return 1901
    engine_dir = os.path.join(install, "ZEPRAUploaderCLICore")
    command = [updater, build.get("env", "LIVE"), "65104", engine_dir, "-cl"]
    logger.info("Run ZEPRA Updater: %s", command)
    if subprocess.call(command) not in (0, 2):
        return 1906
    credential = settings["credential"]
    engine = [os.path.join(engine_dir, "ZEPRAUploaderCLICore.exe"), "-e", build.get("env", "LIVE"),
              "-g", str(build["game_id"]), "-s", build["source"], "-d", build["description"],
              "-id", credential["user_id"], "-pw", credential["password"], "-rc", "3"]
    logger.info("Run ZEPRA Uploader CLI Core: %s", engine[0])
    code = subprocess.call(engine)
    logger.info("ZEPRA Uploader CLI Core result: %s (exit code %d)",
                "SUCCESS" if code == 0 else "FAILED", code)
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
