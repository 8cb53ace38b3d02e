"""Reads holding registers with pymodbus's client and prints them as a JSON list (or "error ...").

    modbus_read.py PORT ADDRESS COUNT [udp]
"""
import json
import logging
import sys

from pymodbus.client import ModbusTcpClient, ModbusUdpClient

logging.disable(logging.CRITICAL)
udp = len(sys.argv) > 4 and sys.argv[4] == "udp"
client = (ModbusUdpClient if udp else ModbusTcpClient)("127.0.0.1", port=int(sys.argv[1]), timeout=5)
if not client.connect():
    print("error: no connection")
    sys.exit(1)
answer = client.read_holding_registers(int(sys.argv[2]), int(sys.argv[3]), slave=1)
client.close()
print("error " + str(answer) if answer.isError() else json.dumps(answer.registers))
