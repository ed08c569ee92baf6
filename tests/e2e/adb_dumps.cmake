vantorel_e2e(adb_dumps adb_dumps.py TIMEOUT 240)
