"""A Modbus server on 127.0.0.1 for the device tests: holding registers 0 to 99 hold 100 to 199.

    modbus_server.py PORT [udp|tcp] [rtu|ascii]

Modbus TCP by default; with "udp", Modbus over UDP (one request per datagram, MBAP framed). A
framer after that reads RTU frames (binary, CRC-16) or ASCII frames (':' hex LRC CR LF) instead of
MBAP, as a serial gateway's device does.
"""
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.framer.ascii_framer import ModbusAsciiFramer
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.framer.socket_framer import ModbusSocketFramer
from pymodbus.server import StartTcpServer, StartUdpServer

logging.disable(logging.CRITICAL)
store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, list(range(100, 200))), zero_mode=True)
context = ModbusServerContext(slaves=store, single=True)
address = ("127.0.0.1", int(sys.argv[1]))
framers = {"rtu": ModbusRtuFramer, "ascii": ModbusAsciiFramer}
framer = framers.get(sys.argv[3] if len(sys.argv) > 3 else "", ModbusSocketFramer)
if len(sys.argv) > 2 and sys.argv[2] == "udp":
    StartUdpServer(context=context, address=address, framer=framer)
else:
    StartTcpServer(context=context, address=address, framer=framer)
