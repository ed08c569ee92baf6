vantorel_e2e(fastboot_progress fastboot_progress.py TIMEOUT 400)
