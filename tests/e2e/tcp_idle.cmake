vantorel_e2e(tcp_idle tcp_idle.py TIMEOUT 120)
