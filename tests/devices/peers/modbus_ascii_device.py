"""A Modbus ASCII device on pymodbus at the end of a serial line (a pseudo-terminal): pymodbus's own
ASCII framer reads the line as its serial server does (it hunts for ':' and reads the LRC with
Python's int(field, 16)), its server decoder and data store carry the requests out. Holding
registers 0 to 99 hold 100 to 199. "ready" is printed once the line is open; every request it
carries out as "request function F", every register that then differs as "changed register N = V".

    modbus_ascii_device.py LINE
"""
import logging
import os
import sys
import termios
import tty

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext
from pymodbus.factory import ServerDecoder
from pymodbus.framer.ascii_framer import ModbusAsciiFramer

logging.disable(logging.CRITICAL)
line = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
tty.setraw(line)
attributes = termios.tcgetattr(line)
attributes[3] &= ~termios.ECHO
termios.tcsetattr(line, termios.TCSANOW, attributes)
store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, list(range(100, 200))), zero_mode=True)
framer = ModbusAsciiFramer(ServerDecoder())


def carry_out(request):
    before = store.getValues(3, 0, 100)
    print(f"request function {request.function_code}", flush=True)
    try:
        response = request.execute(store)
        os.write(line, framer.buildPacket(response))
    except Exception:  # a request the store cannot take changes nothing
        pass
    after = store.getValues(3, 0, 100)
    for number, (old, new) in enumerate(zip(before, after)):
        if old != new:
            print(f"changed register {number} = {new}", flush=True)


print("ready", flush=True)
while True:
    data = os.read(line, 4096)
    if not data:
        continue
    try:
        framer.processIncomingPacket(data, carry_out, unit=0, single=True)
    except Exception:  # as the serial server does: what cannot be decoded is dropped
        framer.resetFrame()
