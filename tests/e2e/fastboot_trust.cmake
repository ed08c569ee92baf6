foreach(scenario clear_rpmb crash_and_back crash_start store_vanishes no_store wiped)
  vantorel_e2e(trust_${scenario} fastboot_trust.py TIMEOUT 300 ARGS ${scenario})
endforeach()
