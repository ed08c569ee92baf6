vantorel_e2e(fastboot_getvar fastboot_getvar.py TIMEOUT 150)
