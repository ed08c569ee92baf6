vantorel_e2e(fastboot_one_message fastboot_one_message.py TIMEOUT 120)
vantorel_e2e(fastboot_one_message_usb fastboot_one_message.py TIMEOUT 120 ARGS usb)
