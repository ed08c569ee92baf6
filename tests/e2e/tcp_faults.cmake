vantorel_e2e(tcp_faults tcp_faults.py TIMEOUT 120)
