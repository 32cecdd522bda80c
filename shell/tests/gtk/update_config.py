#!/usr/bin/python3
"""Writes a variant of the shell's configuration for the update end-to-end
test: another version, the test build's own update key, the front-end folder
as an absolute path, and the update service's endpoint replaced."""
import argparse
import base64
import json

p = argparse.ArgumentParser()
p.add_argument("--config", required=True)
p.add_argument("--version", required=True)
p.add_argument("--pubkey", required=True, help="a minisign public-key file")
p.add_argument("--ui", required=True)
p.add_argument("--endpoint", required=True)
p.add_argument("--out", required=True)
a = p.parse_args()

with open(a.config, encoding="utf-8") as f:
    config = json.load(f)
with open(a.pubkey, "rb") as f:
    pubkey = base64.b64encode(f.read()).decode()
config["version"] = a.version
config["frontend_dist"] = a.ui
config["plugins"]["updater"]["pubkey"] = pubkey
config["plugins"]["updater"]["endpoints"] = [a.endpoint]
with open(a.out, "w", encoding="utf-8") as f:
    json.dump(config, f, indent=2, ensure_ascii=False)
