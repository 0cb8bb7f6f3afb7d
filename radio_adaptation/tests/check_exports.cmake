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
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/DynamicExports.cmake)
v2x_dynamic_exports(${LIB} "${NM}" found)
foreach(entry IN LISTS found_TYPES)
  if(entry MATCHES "^time_sync_status=" AND NOT entry MATCHES "=[BDbd]$")
    message(FATAL_ERROR "time_sync_status is not a data symbol (${entry})")
  endif()
endforeach()
v2x_expect_exports("${found}" "${expected}")
