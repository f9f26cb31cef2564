# SPDX-License-Identifier: MIT
"""The command kestrova-meter-log: its entry (_command), the logger (log)
and the sub-commands analyze and class (analyze, classview)."""
