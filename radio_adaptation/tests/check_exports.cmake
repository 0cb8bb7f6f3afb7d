# The shared library's dynamic symbol table holds exactly the radio API.
set(expected
  qv2x_radio_interface_open qv2x_radio_interface_open_v2 qv2x_radio_init qv2x_radio_interface_close
  qv2x_radio_allocate_channel qv2x_radio_allocate_channel_v2 qv2x_radio_allocate_channel_v3
  qv2x_radio_update_channel qv2x_radio_update_channel_v2 qv2x_radio_close_channel qv2x_radiointerface_cv2x_write
  qv2x_radio_interface_read qv2x_radio_interface_read_v2 qv2x_radio_get_descriptor qv2x_radio_get_descriptor_v2
  qv2x_radio_register_rx_v2 qv2x_radio_unregister_rx_cb qv2x_cv2x_get_params qv2x_radio_interface_change_mac
  qv2x_get_radio_status qv2x_set_params qv2x_mlmex_set_params qv2x_dsrc_radio_mlmex_chstart
  qv2x_register_radio_status_listener
  time_sync_init time_sync_deinit time_sync_status_get time_sync_state_str_get time_sync_toggle_enable_disable
  time_sync_poti_is_ready time_sync_poti_utc_us_since_2004_get time_sync_non_drifting_sleep time_sync_status)
if(NOT NM)
  set(NM nm)
endif()
execute_process(COMMAND ${NM} -D --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(found)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) (.+)$")
    set(type ${CMAKE_MATCH_1})
    set(name ${CMAKE_MATCH_2})
    string(REGEX REPLACE "@.*$" "" name "${name}")
    if(NOT name MATCHES "^(_init|_fini)$")
      list(APPEND found ${name})
    endif()
    if(name STREQUAL "time_sync_status" AND NOT type MATCHES "[BDbd]")
      message(FATAL_ERROR "time_sync_status is not a data symbol (${type})")
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES found)
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  set(extra ${found})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  list(REMOVE_ITEM missing ${found})
  message(FATAL_ERROR "exports differ\n  not expected: ${extra}\n  missing: ${missing}")
endif()
list(LENGTH found n)
message(STATUS "exports: ${n} symbols, as expected")
