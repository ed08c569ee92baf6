vantorel_e2e(fastboot_erase fastboot_erase.py TIMEOUT 400)
