vantorel_e2e(fault_injection fault_injection.py TIMEOUT 300)
