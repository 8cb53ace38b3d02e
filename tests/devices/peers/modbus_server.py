"""A Modbus server on 127.0.0.1 for the device tests: holding registers 0 to 99 hold 100 to 199.

    modbus_server.py PORT [udp]

Modbus TCP by default; with "udp", Modbus over UDP (one request per datagram, MBAP framed).
"""
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartTcpServer, StartUdpServer

logging.disable(logging.CRITICAL)
store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, list(range(100, 200))), zero_mode=True)
context = ModbusServerContext(slaves=store, single=True)
address = ("127.0.0.1", int(sys.argv[1]))
if len(sys.argv) > 2 and sys.argv[2] == "udp":
    StartUdpServer(context=context, address=address)
else:
    StartTcpServer(context=context, address=address)
