# SPDX-License-Identifier: MIT
"""The classroom over MQTT: a bench's publisher and the class view's state
(classroom), and the class view's server (classserve)."""
