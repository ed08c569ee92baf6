vantorel_e2e(fastboot_flash fastboot_flash.py TIMEOUT 150)
