#!/usr/bin/python3
"""The outside mDNS party of the tests, on python3-zeroconf: reads one JSON request a line on
stdin and writes one JSON answer a line on stdout. Usage: mdns_peer.py <interface address>

  {"op": "announce", "type", "name", "port", "server", "addresses": [...], "txt": {...}}
  {"op": "unannounce", "name"}
  {"op": "resolve", "type", "name", "timeout"}   -> found, port, addresses, txt, server
  {"op": "watch", "type"}                         -> starts recording additions and removals
  {"op": "wait_gone", "name", "timeout"}          -> gone: whether the name was withdrawn
"""
import json
import sys
import threading
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf

zc = Zeroconf(interfaces=[sys.argv[1]], ip_version=IPVersion.V4Only)
announced = {}
removed = set()
removed_cv = threading.Condition()
browsers = []


def on_change(zeroconf, service_type, name, state_change):
    if state_change is ServiceStateChange.Removed:
        with removed_cv:
            removed.add(name.lower())
            removed_cv.notify_all()


def handle(req):
    op = req["op"]
    if op == "announce":
        info = ServiceInfo(req["type"], req["name"], port=req["port"], server=req["server"],
                           properties={k.encode(): v.encode() for k, v in req.get("txt", {}).items()},
                           parsed_addresses=req["addresses"])
        zc.register_service(info, allow_name_change=False)
        announced[req["name"]] = info
        return {"ok": True}
    if op == "unannounce":
        zc.unregister_service(announced.pop(req["name"]))
        return {"ok": True}
    if op == "resolve":
        info = zc.get_service_info(req["type"], req["name"], timeout=req.get("timeout", 3000))
        if info is None:
            return {"found": False}
        txt = {k.decode(errors="replace"): (v.decode(errors="replace") if v is not None else None)
               for k, v in info.properties.items()}
        return {"found": True, "port": info.port, "server": info.server,
                "addresses": info.parsed_addresses(IPVersion.All), "txt": txt}
    if op == "watch":
        browsers.append(ServiceBrowser(zc, req["type"], handlers=[on_change]))
        return {"ok": True}
    if op == "wait_gone":
        deadline = time.monotonic() + req.get("timeout", 5000) / 1000
        with removed_cv:
            while req["name"].lower() not in removed:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                removed_cv.wait(left)
            return {"gone": req["name"].lower() in removed}
    return {"error": "unknown op"}


for line in sys.stdin:
    try:
        answer = handle(json.loads(line))
    except Exception as e:  # the test reads the reason
        answer = {"error": repr(e)}
    sys.stdout.write(json.dumps(answer) + "\n")
    sys.stdout.flush()

for b in browsers:
    b.cancel()
zc.close()
