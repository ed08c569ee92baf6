vantorel_e2e(fb_engine fb_engine.py TIMEOUT 180)
