"""flashing lock and unlock through the real fastboot client on vantorel-vm with its RPMB
device, which keeps the lock state (see fastboot_lock_scenario.py)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fastboot_lock_scenario  # noqa: E402

sys.exit(fastboot_lock_scenario.main("rpmb", [], record_in_teedata=False))
