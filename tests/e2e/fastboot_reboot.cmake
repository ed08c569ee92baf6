vantorel_e2e(fastboot_reboot fastboot_reboot.py TIMEOUT 150)
