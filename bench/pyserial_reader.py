# SPDX-License-Identifier: MIT
"""The same reading as a laboratory would write it in Python with pyserial:
the port opened for this process alone, the query, the reply up to its CR,
the pH times 100 printed. The benchmark compares it against the driver."""

import os

import serial

with serial.Serial(os.environ.get("KESTROVA_COM1", "/dev/ttyS0"), 9600, timeout=1,
                   exclusive=True) as port:
    port.write(b"?RD\r")
    reply = port.read_until(b"\r")
dot = reply.find(b".")
print(round(float(reply[dot - 2:dot + 3]) * 100) if dot >= 2 else -77700, end="\r\n")
