#!/usr/bin/python3
"""A field controller for the end-to-end test: a Modbus/TCP server (pymodbus) that dials out to a relay's
listening port instead of listening, and serves the requests that arrive over that connection.
Holding register N (1-based, as mbpoll counts) holds 1000 + N until written.
usage: modbus_device.py PORT"""
import asyncio
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusConnectedRequestHandler, ModbusTcpServer


async def main(port):
    # Block index i answers the 1-based register i (the context adds one to each request's address).
    block = ModbusSequentialDataBlock(0, [1000 + i for i in range(200)])
    context = ModbusServerContext(slaves=ModbusSlaveContext(hr=block), single=True)
    server = ModbusTcpServer(context, address=("127.0.0.1", 0), defer_start=True)
    loop = asyncio.get_running_loop()
    deadline = loop.time() + 30
    while True:
        try:
            transport, _ = await loop.create_connection(
                lambda: ModbusConnectedRequestHandler(server), "127.0.0.1", port)
            break
        except OSError:
            if loop.time() > deadline:
                print("could not reach the relay", flush=True)
                return 1
            await asyncio.sleep(0.1)
    print("connected", flush=True)
    # Runs until the test ends it, for at most a minute.
    await asyncio.sleep(60)
    transport.close()
    return 0


if __name__ == "__main__":
    logging.basicConfig(level=logging.WARNING)
    sys.exit(asyncio.run(main(int(sys.argv[1]))))
