vantorel_e2e(tcp_cycles tcp_cycles.py TIMEOUT 180)
