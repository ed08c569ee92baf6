vantorel_e2e(usb_adb usb_adb.py TIMEOUT 300)
