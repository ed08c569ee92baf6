vantorel_e2e(fastboot_slots fastboot_slots.py TIMEOUT 180)
