vantorel_e2e(fastboot_lock_usb fastboot_lock_usb.py TIMEOUT 300)
