# One deliverable per serial port; the digit forms the port name "comN:", the
# title and the description of that deliverable.
set(KESTROVA_PORT_DIGITS 1 3 4 5)
