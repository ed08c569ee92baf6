"""flashing lock and unlock through the real fastboot client over the machine's USB bridge:
the lock scenario of fastboot_lock_scenario.py, with vantorel-vm --usb serving fastboot
over its USB device controller."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fastboot_lock_scenario  # noqa: E402

sys.exit(fastboot_lock_scenario.main("usb", [], record_in_teedata=False, usb=True))
