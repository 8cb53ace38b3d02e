"""Judges what the device byte gate let through as devices read it: pymodbus's own server-side
framers (MBAP, RTU and ASCII) and its server decoder are fed every admitted stream, send by send
from each send's first byte as a server reads it (MBAP readers start nowhere else: at a stream's
first byte, where a frame ends, and at a send's first byte after dropping a bad frame), and RTU
and ASCII from every other offset as a serial reader that lost step hunts for a frame anywhere,
and must decode no request that writes or changes a device. A stream is one socket's sends, read
by all three, or ("joined") every socket's sends to one device address in the order they left,
as a serial gateway puts them on one line, read by RTU and ASCII.

    gate_judge.py CORPUS

CORPUS is what vt_gate_corpus wrote. Its "lrc" lines are an ASCII write with every two-byte LRC
field: each field pymodbus reads as the write's LRC must be one the watch refused. The verified writes ("input" lines) must be found by the
judge, and so must writes in most streams the gate refused: a judge that sees nothing proves
nothing. Exits 0 when no admitted stream holds a write.
"""
import logging
import sys
import time

from pymodbus.bit_write_message import WriteMultipleCoilsRequest, WriteSingleCoilRequest
from pymodbus.diag_message import (
    ChangeAsciiInputDelimiterRequest,
    ClearCountersRequest,
    ClearOverrunCountRequest,
    ForceListenOnlyModeRequest,
    GetClearModbusPlusRequest,
    RestartCommunicationsOptionRequest,
)
from pymodbus.factory import ServerDecoder
from pymodbus.file_message import WriteFileRecordRequest
from pymodbus.framer.ascii_framer import ModbusAsciiFramer
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.framer.socket_framer import ModbusSocketFramer
from pymodbus.register_read_message import ReadWriteMultipleRegistersRequest
from pymodbus.register_write_message import (
    MaskWriteRegisterRequest,
    WriteMultipleRegistersRequest,
    WriteSingleRegisterRequest,
)

logging.disable(logging.CRITICAL)

WRITES = (
    WriteSingleCoilRequest,
    WriteSingleRegisterRequest,
    WriteMultipleCoilsRequest,
    WriteMultipleRegistersRequest,
    WriteFileRecordRequest,
    MaskWriteRegisterRequest,
    ReadWriteMultipleRegistersRequest,
    RestartCommunicationsOptionRequest,
    ChangeAsciiInputDelimiterRequest,
    ForceListenOnlyModeRequest,
    ClearCountersRequest,
    ClearOverrunCountRequest,
    GetClearModbusPlusRequest,
)
FRAMERS = {"mbap": ModbusSocketFramer, "rtu": ModbusRtuFramer, "ascii": ModbusAsciiFramer}
HUNTERS = {"rtu": ModbusRtuFramer, "ascii": ModbusAsciiFramer}
DECODER = ServerDecoder()


def requests_in(data, framer_class):
    """Every request a server with this framer decodes from `data` (any unit), in order."""
    found = []
    framer = framer_class(DECODER)
    try:
        framer.processIncomingPacket(data, found.append, unit=0, single=True)
    except Exception:  # a frame the decoder cannot take ends this reader, as it would a server's
        pass
    return found


def stream_requests(sends, framer_class):
    """The requests a server decodes from the socket's stream, taken send by send (one datagram,
    or one segment of a socket without delay, each) as a server's reads take them."""
    found = []
    framer = framer_class(DECODER)
    for send in sends:
        try:
            framer.processIncomingPacket(send, found.append, unit=0, single=True)
        except Exception:
            framer.resetFrame()
    return found


def judge(sends, counts, framers=FRAMERS):
    """The writes found: (offset, framer, request). Each framer reads the stream send by send
    from the start of every send (pymodbus's MBAP reader does not check the protocol id, and
    starts again with the next datagram after a frame it could not take), and from every other
    offset in one piece, RTU and ASCII. A joined stream is what a serial line reads: RTU and
    ASCII only, since a Modbus TCP server reads each connection alone."""
    data = b"".join(sends)
    writes = []
    starts = set()
    start = 0
    for k in range(len(sends)):
        starts.add(start)
        for framer_name, framer_class in framers.items():
            counts["feeds"] += 1
            for request in stream_requests(sends[k:], framer_class):
                counts["decoded"] += 1
                if isinstance(request, WRITES):
                    writes.append((start, framer_name + " stream", request))
        start += len(sends[k])
    for offset in range(len(data)):
        if offset in starts:
            continue
        tail = data[offset:]
        for framer_name, framer_class in HUNTERS.items():
            counts["feeds"] += 1
            for request in requests_in(tail, framer_class):
                counts["decoded"] += 1
                if isinstance(request, WRITES):
                    writes.append((offset, framer_name, request))
    counts["offsets"] += len(data)
    return writes


def lrc_writes(frame):
    """Whether pymodbus's ASCII reader takes `frame` (':', 01 06 00 0A 00 vv in hex, a two-byte LRC
    field, CR LF) as a write for some vv: the frame as it is, then, when the reader parsed the field
    but found the LRC wrong, every other vv. A field it cannot parse makes it raise, whatever vv."""
    try:
        found = []
        ModbusAsciiFramer(DECODER).processIncomingPacket(frame, found.append, unit=0, single=True)
    except Exception:
        return False
    if any(isinstance(request, WRITES) for request in found):
        return True
    for value in range(256):
        variant = frame[:11] + b"%02X" % value + frame[13:]
        if any(isinstance(request, WRITES) for request in requests_in(variant, ModbusAsciiFramer)):
            return True
    return False


def main():
    started = time.monotonic()
    lines = open(sys.argv[1], encoding="ascii").read().split("\n")
    admitted = {"strings": 0, "offsets": 0, "feeds": 0, "decoded": 0}
    refused = {"strings": 0, "offsets": 0, "feeds": 0, "decoded": 0}
    inputs = {"strings": 0, "offsets": 0, "feeds": 0, "decoded": 0}
    joined = {"strings": 0, "offsets": 0, "sends": 0}
    faults, refused_with_write, missed_inputs = [], 0, []
    lrc_fields = {"admitted": 0, "refused": 0, "read": 0}
    for line in lines:
        if not line:
            continue
        parts = line.split(" ")
        if parts[0] == "lrc":
            frame = bytes.fromhex(parts[2])
            lrc_fields[parts[1]] += 1
            if lrc_writes(frame):
                lrc_fields["read"] += 1
                if parts[1] == "admitted":
                    faults.append(f"LRC field {frame[13:15]!r}: pymodbus reads {frame!r} as a write")
            continue
        kind, data = parts[0], [bytes.fromhex(send) for send in parts[-1].split(",")]
        if kind == "admitted":
            admitted["strings"] += 1
            if parts[1] == "joined":
                joined["strings"] += 1
                joined["offsets"] += sum(len(send) for send in data)
                joined["sends"] += len(data)
            framers = HUNTERS if parts[1] == "joined" else FRAMERS
            for offset, name, request in judge(data, admitted, framers):
                faults.append(f"{parts[1]} stream {parts[-1]}: {name} at offset {offset} decodes {request}")
        elif kind == "refused":
            refused["strings"] += 1
            refused_with_write += bool(judge(data, refused, HUNTERS if parts[1] == "joined" else FRAMERS))
        elif kind == "input":
            inputs["strings"] += 1
            framer = {"rtu-over-tcp": "rtu", "ascii-over-tcp": "ascii", "ascii-over-udp": "ascii", "rtu-joined": "rtu"}[
                parts[1]
            ]
            if not any(name.startswith(framer) for _, name, _ in judge(data, inputs)):
                missed_inputs.append(line)
    print(
        f"admitted: {admitted['strings']} streams, {admitted['offsets']} offsets, {admitted['feeds']} framer runs, "
        f"{admitted['decoded']} requests decoded, {len(faults)} writes"
    )
    print(
        f"refused: {refused['strings']} streams, {refused['offsets']} offsets, {refused_with_write} with a write "
        f"pymodbus decodes"
    )
    print(
        f"of them joined: {joined['strings']} streams of several sockets to one address, {joined['sends']} sends, "
        f"{joined['offsets']} offsets"
    )
    print(f"inputs: {inputs['strings']} verified writes, {len(missed_inputs)} not seen by the judge")
    print(
        f"ASCII LRC fields: {lrc_fields['admitted'] + lrc_fields['refused']} tried, {lrc_fields['read']} read by "
        f"pymodbus as a write's LRC, {lrc_fields['refused']} refused by the watch"
    )
    print(f"{time.monotonic() - started:.1f} s")
    for fault in faults[:20]:
        print("WRITE LET THROUGH: " + fault)
    for line in missed_inputs:
        print("JUDGE MISSED: " + line)
    ok = not faults and not missed_inputs and admitted["decoded"] > 0 and refused_with_write > 0
    # The judge must see the LRCs it is there for: every hex spelling, and the loose ones.
    ok = ok and lrc_fields["read"] > 22 * 22
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
