vantorel_e2e(fastboot_wire fastboot_wire.py TIMEOUT 150)
