vantorel_e2e(fastboot_lock_rpmb fastboot_lock_rpmb.py TIMEOUT 300)
