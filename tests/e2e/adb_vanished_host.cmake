vantorel_e2e(adb_vanished_host adb_vanished_host.py TIMEOUT 120)
