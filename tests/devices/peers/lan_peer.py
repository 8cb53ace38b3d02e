#!/usr/bin/python3
"""Stand-ins on the local network for the shell's LAN requests: an eSCL scanner, an MTConnect
agent and a machine's upload interface in one HTTP/1.1 server, or (with --proxy) a proxy that
only records what reaches it. Every request is appended to the log as one JSON line: method,
target, headers as sent (names as written), body length and the body's first bytes.

usage: lan_peer.py ADDRESS LOG [--proxy] [--image-bytes N]
Prints the bound port on its first line of output.
"""
import functools
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
import socket

ADDRESS, LOG = sys.argv[1], sys.argv[2]
PROXY = "--proxy" in sys.argv
IMAGE_BYTES = 4 * 1024 * 1024
if "--image-bytes" in sys.argv:
    IMAGE_BYTES = int(sys.argv[sys.argv.index("--image-bytes") + 1])
LOG_LOCK = threading.Lock()

MTC_DEVICES = b"""<?xml version="1.0" encoding="UTF-8"?>
<MTConnectDevices xmlns="urn:mtconnect.org:MTConnectDevices:2.0" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:schemaLocation="urn:mtconnect.org:MTConnectDevices:2.0 http://schemas.mtconnect.org/schemas/MTConnectDevices_2.0.xsd">
  <Header creationTime="2024-01-01T00:00:00Z" sender="agent" instanceId="1" version="2.0.0.1" assetBufferSize="1024" assetCount="0" bufferSize="131072"/>
  <Devices>
    <Device id="d1" name="mill-1" uuid="mill-1">
      <DataItems><DataItem category="EVENT" id="avail" type="AVAILABILITY"/></DataItems>
    </Device>
  </Devices>
</MTConnectDevices>
"""
MTC_STREAMS = b"""<?xml version="1.0" encoding="UTF-8"?>
<MTConnectStreams xmlns="urn:mtconnect.org:MTConnectStreams:2.0" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:schemaLocation="urn:mtconnect.org:MTConnectStreams:2.0 http://schemas.mtconnect.org/schemas/MTConnectStreams_2.0.xsd">
  <Header creationTime="2024-01-01T00:00:00Z" sender="agent" instanceId="1" version="2.0.0.1" bufferSize="131072" nextSequence="12" firstSequence="1" lastSequence="11"/>
  <Streams>
    <DeviceStream name="mill-1" uuid="mill-1">
      <ComponentStream component="Device" name="mill-1" componentId="d1">
        <Events><Availability dataItemId="avail" timestamp="2024-01-01T00:00:00Z" sequence="11">AVAILABLE</Availability></Events>
      </ComponentStream>
    </DeviceStream>
  </Streams>
</MTConnectStreams>
"""
MTC_ASSETS = b"""<?xml version="1.0" encoding="UTF-8"?>
<MTConnectAssets xmlns="urn:mtconnect.org:MTConnectAssets:2.0" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:schemaLocation="urn:mtconnect.org:MTConnectAssets:2.0 http://schemas.mtconnect.org/schemas/MTConnectAssets_2.0.xsd">
  <Header creationTime="2024-01-01T00:00:00Z" sender="agent" instanceId="1" version="2.0.0.1" assetBufferSize="1024" assetCount="0"/>
  <Assets/>
</MTConnectAssets>
"""
ESCL_CAPS = b"""<?xml version="1.0" encoding="UTF-8"?>
<scan:ScannerCapabilities xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03" xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm">
  <pwg:Version>2.63</pwg:Version>
  <pwg:MakeAndModel>Stand-in Scanner</pwg:MakeAndModel>
  <scan:Platen><scan:PlatenInputCaps><scan:MinWidth>16</scan:MinWidth><scan:MaxWidth>2550</scan:MaxWidth>
    <scan:MinHeight>16</scan:MinHeight><scan:MaxHeight>3508</scan:MaxHeight>
    <scan:SettingProfiles><scan:SettingProfile><scan:ColorModes><scan:ColorMode>RGB24</scan:ColorMode></scan:ColorModes>
      <scan:DocumentFormats><pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat></scan:DocumentFormats>
    </scan:SettingProfile></scan:SettingProfiles></scan:PlatenInputCaps></scan:Platen>
</scan:ScannerCapabilities>
"""
ESCL_STATUS = """<?xml version="1.0" encoding="UTF-8"?>
<scan:ScannerStatus xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03" xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm">
  <pwg:Version>2.63</pwg:Version>
  <pwg:State>{state}</pwg:State>
  <scan:Jobs>{jobs}</scan:Jobs>
</scan:ScannerStatus>
"""
JOB_INFO = """<scan:JobInfo><pwg:JobUri>/eSCL/ScanJobs/7</pwg:JobUri><pwg:JobUuid>{uuid}</pwg:JobUuid>\
<scan:Age>1</scan:Age><pwg:ImagesCompleted>{done}</pwg:ImagesCompleted><pwg:ImagesToTransfer>{left}</pwg:ImagesToTransfer>\
<pwg:JobState>{state}</pwg:JobState></scan:JobInfo>"""
# The one scan job: None before the page posts its settings, then "Processing", "Completed"
# once its image was fetched, "Canceled" once deleted (its image is gone then).
JOB = {"state": None}


def scanner_status():
    state = JOB["state"]
    jobs = ""
    if state:
        done = 1 if state == "Completed" else 0
        jobs = JOB_INFO.format(uuid="urn:uuid:00000000-0000-4000-8000-000000000007", done=done,
                               left=1 if state == "Processing" else 0, state=state)
    return ESCL_STATUS.format(state="Processing" if state == "Processing" else "Idle", jobs=jobs).encode()


@functools.lru_cache(maxsize=1)
def image(n):
    block = bytes(range(256)) * 4096  # 1 MiB of a known pattern
    out = bytearray()
    while len(out) < n:
        out += block
    return bytes(out[:n])


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body):
        entry = {
            "method": self.command,
            "target": self.path,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_len": len(body),
            "body": body[:200].decode("latin-1"),
        }
        with LOG_LOCK, open(LOG, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def answer(self, status, body=b"", ctype=None, extra=()):
        self.send_response(status)
        if ctype:
            self.send_header("Content-Type", ctype)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        body = self.read_body()
        self.record(body)
        if PROXY:
            return self.answer(502, b"proxy stand-in", "text/plain")
        path = self.path.split("?", 1)[0]
        m = self.command
        host = self.headers.get("Host", "")
        # MTConnect agent
        mtc = {"probe": (MTC_DEVICES, "application/xml"), "current": (MTC_STREAMS, "application/xml"),
               "sample": (MTC_STREAMS, "text/xml; charset=UTF-8"), "assets": (MTC_ASSETS, "application/xml")}
        parts = path.strip("/").split("/")
        if m == "GET" and parts[-1] in mtc and len(parts) <= 2:
            device = parts[0] if len(parts) == 2 else ""
            if device == "moved":
                return self.answer(302, b"", "text/plain", [("Location", "http://%s/current" % host)])
            if device == "big":
                return self.answer(200, b"x" * (9 * 1024 * 1024), "application/xml")
            if device == "silent":
                time.sleep(60)
                return
            if device == "bare":
                return self.answer(200, MTC_DEVICES)
            if device == "gone":
                return self.answer(404, b"no such device", "text/plain")
            doc, ctype = mtc[parts[-1]]
            return self.answer(200, doc, ctype)
        # eSCL scanner under /eSCL
        if path == "/eSCL/ScannerCapabilities" and m == "GET":
            return self.answer(200, ESCL_CAPS, "text/xml")
        if path == "/eSCL/ScannerStatus" and m == "GET":
            return self.answer(200, scanner_status(), "text/xml")
        if path == "/eSCL/ScanJobs" and m == "POST":
            JOB["state"] = "Processing"
            return self.answer(201, b"", None, [("Location", "http://%s/eSCL/ScanJobs/7" % host)])
        if path == "/eSCL/ScanJobs/7/NextDocument" and m == "GET" and JOB["state"] != "Canceled":
            if JOB["state"] == "Processing":
                JOB["state"] = "Completed"
            return self.answer(200, image(IMAGE_BYTES), "image/jpeg")
        if path == "/eSCL/ScanJobs/7" and m == "DELETE":
            JOB["state"] = "Canceled"
            return self.answer(200, b"", "text/xml")
        # A machine's upload interface
        if path.startswith("/machine/status"):
            return self.answer(401, b"key needed", "application/json")
        if path.startswith("/api/") or path.startswith("/server/") or path.startswith("/machine/"):
            return self.answer(200 if m == "GET" else 201, b'{"ok":true}', "application/json")
        return self.answer(404, b"not here", "text/plain")

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True
    address_family = socket.AF_INET6 if ":" in ADDRESS else socket.AF_INET


server = Server((ADDRESS, 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
