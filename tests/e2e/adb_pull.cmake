vantorel_e2e(adb_pull adb_pull.py TIMEOUT 240)
