vantorel_e2e(vm_boot vm_boot.py TIMEOUT 180)
