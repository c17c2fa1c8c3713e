"""The demo configuration under test: config/brisa.ini and config/demo-app.json as scripts/run.sh runs them,
on free loopback ports.

    rt = brisa(settings=demo_settings(ua_url), app=demo_app())   # the brisa fixture of conftest.py
    ROOT                                                         # the repository's folder
"""

import configparser
import json
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
DEMO_INI = ROOT / "config" / "brisa.ini"
DEMO_APP = ROOT / "config" / "demo-app.json"
DEMO_WEB_PORT = 8080
DEMO_UA_URL = "opc.tcp://127.0.0.1:4840"


def read_ini(path):
    """The sections of an INI file as dicts, keys in their letter case, values as written."""
    p = configparser.ConfigParser(interpolation=None, comment_prefixes=(";",), strict=True)
    p.optionxform = str
    p.read(path)
    return {s: dict(p[s]) for s in p.sections()}


def demo_settings(ua_url=None):
    """The demo's settings for brisa.Runtime: its web port becomes the runtime's free port, the
    application the runtime's app.json, and the bridge's endpoint ua_url (when given)."""
    s = read_ini(DEMO_INI)
    assert s["CmpWebServer"].pop("WebServerPortNr") == str(DEMO_WEB_PORT)
    assert s["Application"]["File"] == "../../config/demo-app.json"
    s["Application"]["File"] = "app.json"
    s["CmpBrisa"]["PortNr"] = None  # as in the demo: the web server's connections only
    if ua_url:
        assert s["CmpBrisa"]["OPCUAEndpoint.1"] == DEMO_UA_URL
        s["CmpBrisa"]["OPCUAEndpoint.1"] = ua_url
    return s


def demo_app():
    return json.loads(DEMO_APP.read_text())
