vantorel_e2e(usb_fastboot usb_fastboot.py TIMEOUT 600)
