"""Reads holding registers with pymodbus's client and prints them as a JSON list (or "error ...").

    modbus_read.py PORT ADDRESS COUNT [udp|tcp] [rtu|ascii]
"""
import json
import logging
import sys

from pymodbus.client import ModbusTcpClient, ModbusUdpClient
from pymodbus.framer.ascii_framer import ModbusAsciiFramer
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.framer.socket_framer import ModbusSocketFramer

logging.disable(logging.CRITICAL)
udp = len(sys.argv) > 4 and sys.argv[4] == "udp"
framers = {"rtu": ModbusRtuFramer, "ascii": ModbusAsciiFramer}
framer = framers.get(sys.argv[5] if len(sys.argv) > 5 else "", ModbusSocketFramer)
client = (ModbusUdpClient if udp else ModbusTcpClient)("127.0.0.1", port=int(sys.argv[1]), timeout=5, framer=framer)
if not client.connect():
    print("error: no connection")
    sys.exit(1)
answer = client.read_holding_registers(int(sys.argv[2]), int(sys.argv[3]), slave=1)
client.close()
print("error " + str(answer) if answer.isError() else json.dumps(answer.registers))
