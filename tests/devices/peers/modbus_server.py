"""A Modbus TCP server on 127.0.0.1 for the device tests: holding registers 0 to 99 hold 100 to 199.

    modbus_server.py PORT
"""
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartTcpServer

logging.disable(logging.CRITICAL)
store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, list(range(100, 200))), zero_mode=True)
StartTcpServer(context=ModbusServerContext(slaves=store, single=True), address=("127.0.0.1", int(sys.argv[1])))
